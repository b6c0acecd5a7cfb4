#pragma once

#include <QFrame>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QScrollArea;
class QBoxLayout;
class QVBoxLayout;

namespace quorvan {

class ThemedLabel;

// What the page builders adapt to.
struct AuthLayoutInfo {
    bool compact = false;      // window lower than 700 px
    bool keyboardMode = false; // an on-screen keyboard covers part of a small window
};

// The page of every screen before the main interface: a tinted brand panel with the title and a
// screen-specific header over a centred form area, scrolling as a whole when it does not fit.
class AuthPageLayout : public QWidget {
    Q_OBJECT
  public:
    struct Options {
        QWidget* header = nullptr;
        QWidget* body = nullptr;
        QWidget* switchLink = nullptr;
        std::optional<double> minBodyHeightFactor;
        // From this window width on, the brand panel and the form stand side by side, the
        // header moving over to the form.
        std::optional<int> twoPaneFrom;
    };

    explicit AuthPageLayout(Options options, QWidget* parent = nullptr);
    // Stops following the focus before the children go: clearing a focused child's focus as it is
    // deleted tells every listener, and this page is no longer whole by then.
    ~AuthPageLayout() override;

    AuthLayoutInfo info() const { return m_info; }
    bool isTwoPane() const { return m_twoPane; }
    QScrollArea* scrollArea() const { return m_scroll; }
    // The area that holds the body, at least the minimum body height tall.
    QWidget* formArea() const { return m_formArea; }
    static QColor panelColor();
    // Where the brand panel draws its logo watermark, in this layout's coordinates.
    QRect watermarkRect() const;

  Q_SIGNALS:
    void infoChanged(AuthLayoutInfo info);

  protected:
    void resizeEvent(QResizeEvent* event) override;

  private:
    void relayout();
    // A field of the body took the focus: the page scrolls to its end once the layout has
    // settled, so the form and its buttons come into view, keeping the field itself in view.
    void followFocus(QWidget* focused);
    int windowHeight() const;

    Options m_options;
    AuthLayoutInfo m_info;
    QScrollArea* m_scroll;
    QWidget* m_brand;
    ThemedLabel* m_title;
    QWidget* m_formArea;
    QVBoxLayout* m_formLayout;
    QBoxLayout* m_pageLayout = nullptr;
    QVBoxLayout* m_headerColumn = nullptr;
    QWidget* m_formColumn = nullptr;
    bool m_twoPane = false;
    bool m_scrollPending = false;
    QMetaObject::Connection m_focusWatch;
};

// The account e-mail in bold inside a localized sentence ("Signing in as …").
class AuthAccountChip : public QFrame {
    Q_OBJECT
  public:
    // `sentence` is the catalogue text made with U+0000 in place of the e-mail; empty shows the e-mail alone.
    AuthAccountChip(const QString& email, const QString& sentence = QString(), QWidget* parent = nullptr);
    QString email() const { return m_email; }
    QString plainText() const;

  private:
    QString m_email;
    QStringList m_pieces;
};

// An error message box in the error-container colour.
class AuthErrorBanner : public QFrame {
    Q_OBJECT
  public:
    explicit AuthErrorBanner(const QString& message = QString(), QWidget* parent = nullptr);
    QString message() const;

  private:
    QLabel* m_text;
};

// "Already have an account? [Login]".
class AuthSwitchLink : public QWidget {
    Q_OBJECT
  public:
    AuthSwitchLink(const QString& prompt, const QString& actionLabel, std::function<void()> onPressed,
                   QWidget* parent = nullptr);
};

// Splits a catalogue sentence made with U+0000 as the value into its pieces.
QStringList splitAtMarker(const QString& sentence);

} // namespace quorvan
