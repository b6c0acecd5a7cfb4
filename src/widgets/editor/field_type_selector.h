#pragma once

#include "database/models/vault_item.h"

#include <QList>
#include <QToolButton>

#include <functional>

namespace quorvan {

class AppLocalizations;

// The short name of a field type, as the type chip and its menu show it.
QString fieldTypeShortName(FieldType type, const AppLocalizations& l10n);
// The glyph name of a field type.
QString fieldTypeIcon(FieldType type);
// One line that previews a field's value in a manage row, or `placeholder` when it is empty.
QString manageRowValuePreview(const VaultItemField& field, const QString& placeholder);

// The chip that shows a field's type; with a change action it opens a menu of the seven
// types a field may be converted to.
class FieldTypeSelector : public QToolButton {
    Q_OBJECT
  public:
    FieldTypeSelector(FieldType type, std::function<void(FieldType)> onChanged = {},
                      QWidget* parent = nullptr);

    // The types the menu offers, in its order.
    static const QList<FieldType>& menuTypes();
    FieldType type() const { return m_type; }
    bool canChange() const { return static_cast<bool>(m_onChanged); }
    // Chooses a type as the menu would.
    void choose(FieldType type);

  private:
    void restyle();
    void openMenu();

    FieldType m_type;
    std::function<void(FieldType)> m_onChanged;
};

} // namespace quorvan
