#pragma once

#include "widgets/kit/house_dialogs.h"

#include <QCoro/QCoroTask>

#include <optional>

class QCheckBox;

namespace quorvan {

struct DuplicationOptions {
    bool includeLinks = false;
};

// Confirms a duplication and asks whether the copies take their sources' links.
class DuplicationConfirmationDialog : public HeaderDialog {
    Q_OBJECT
  public:
    DuplicationConfirmationDialog(const QString& title, const QString& message, const QString& confirmLabel,
                                  QWidget* parent = nullptr);
    QCheckBox* includeBox() const { return m_include; }

    // None when cancelled or dismissed.
    static QCoro::Task<std::optional<DuplicationOptions>>
    show(const QWidget* context, const QString& title, const QString& message, const QString& confirmLabel);

  private:
    QCheckBox* m_include = nullptr;
};

} // namespace quorvan
