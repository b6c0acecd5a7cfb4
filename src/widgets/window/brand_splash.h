#pragma once

#include <QPointer>
#include <QWidget>

#include <exception>
#include <optional>

class QLabel;
class QVBoxLayout;

namespace quorvan {

namespace db {
class AppDatabase;
}

// Whether the desktop itself is dark; read once, before the application's own theme replaces
// the platform palette.
bool platformPrefersDark();
void notePlatformBrightness();

// The application logo fitted into `size` pixels with corners rounded by `radius`.
QPixmap appLogo(int size, double radius, qreal devicePixelRatio = 1.0);

// The logo, centred on the platform's background colour, with an optional view under it.
class BrandSplash : public QWidget {
    Q_OBJECT
  public:
    explicit BrandSplash(QWidget* child = nullptr, QWidget* parent = nullptr);

    QWidget* child() const { return m_child; }
    QColor backgroundColor() const;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QPointer<QWidget> m_child;
};

// The catalogue's text for `key`, or `fallback` when the catalogue has none.
QString textOr(const char* key, const char* fallback);

// The splash while start-up runs: the logo, with the upgrade notice while the database
// upgrades its schema, or the failure notice once start-up has failed.
class BootSplash : public QWidget {
    Q_OBJECT
  public:
    BootSplash(db::AppDatabase* database, QWidget* parent = nullptr);

    void setFailed();
    bool showsMigration() const { return m_state == State::migrating; }
    bool showsFailure() const { return m_state == State::failed; }
    // The texts on screen (title and message), for checks.
    QStringList texts() const;

  private:
    enum class State { plain, migrating, failed };
    void show(State state);

    State m_state = State::plain;
    QVBoxLayout* m_layout;
    BrandSplash* m_splash = nullptr;
};

} // namespace quorvan
