#pragma once

#include <QLabel>
#include <QTimer>

namespace quorvan {

// A one-line screen title in the large body style, cut with an ellipsis.
class AppTitle : public QLabel {
    Q_OBJECT
  public:
    explicit AppTitle(const QString& text, QWidget* parent = nullptr);
    QString fullText() const { return m_text; }
    QSize minimumSizeHint() const override { return {0, QLabel::minimumSizeHint().height()}; }

  protected:
    void resizeEvent(QResizeEvent* event) override;

  private:
    void refresh();
    QString m_text;
};

// A peer's application version as "v" and the version, with the long form as tooltip;
// takes no space without a version.
class AppVersionLabel : public QLabel {
    Q_OBJECT
  public:
    explicit AppVersionLabel(const QString& version, QWidget* parent = nullptr);
};

// The faint version line at the foot of the sign-in screens; appears once the version
// has been read.
class EnvironmentInfoWidget : public QLabel {
    Q_OBJECT
  public:
    explicit EnvironmentInfoWidget(QWidget* parent = nullptr);
    QString versionText() const { return m_version; }

  private:
    QString m_version;
};

} // namespace quorvan
