/*
 * Provides three plain-text labels: a title cut to its width, a version label that collapses
 * without a version, and a version line filled in after construction. All three get font and
 * colour from styleLabel; the title alone restyles itself on a theme change.
 */
#include "widgets/kit/app_title.h"

#include "foundation/l10n/app_localizations.h"
#include "foundation/l10n/l10n_keys.h"
#include "foundation/runtime/app_version.h"
#include "widgets/kit/themed_label.h"
#include "widgets/theme/theme_manager.h"

namespace quorvan {

namespace {

// A given size replaces the role's own before the theme's text scale is applied. The colour goes
// into the palette.
void styleLabel(QLabel* label, TextRole role, QColor color, std::optional<double> size = std::nullopt)
{
    TextStyle style = styleOf(currentTheme().textTheme, role);
    if (size) {
        style.size = size;
    }
    label->setFont(style.toFont(currentTheme().textScale));
    QPalette p = label->palette();
    p.setColor(QPalette::WindowText, color);
    label->setPalette(p);
}

} // namespace

AppTitle::AppTitle(const QString& text, QWidget* parent) : QLabel(parent), m_text(text)
{
    setObjectName(QStringLiteral("appTitle"));
    setTextFormat(Qt::PlainText);
    // Ignored lets a layout make the title narrower than its text, so a long title does not widen
    // the window.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    connect(&ThemeManager::instance(), &ThemeManager::themeChanged, this, &AppTitle::refresh);
    refresh();
}

void AppTitle::resizeEvent(QResizeEvent* event)
{
    QLabel::resizeEvent(event);
    // Cuts from the full m_text, not from the shown text, so widening brings the hidden letters
    // back.
    setText(fontMetrics().elidedText(m_text, Qt::ElideRight, width()));
}

void AppTitle::refresh()
{
    // The font has to be set before the cut, as fontMetrics() measures with it.
    styleLabel(this, TextRole::bodyLarge, currentTheme().textColor(TextRole::bodyLarge));
    setText(fontMetrics().elidedText(m_text, Qt::ElideRight, std::max(width(), 1)));
}

AppVersionLabel::AppVersionLabel(const QString& version, QWidget* parent) : QLabel(parent)
{
    setObjectName(QStringLiteral("appVersionLabel"));
    setTextFormat(Qt::PlainText);
    if (version.isEmpty()) {
        setFixedSize(0, 0);
        hide();
        return;
    }
    const AppTheme& t = currentTheme();
    styleLabel(this, TextRole::labelMedium, t.scheme.outline);
    setText(AppLocalizations::current().format(l10n::key::appVersionShort, version));
    setToolTip(plainToolTip(AppLocalizations::current().format(l10n::key::appVersion, version)));
}

EnvironmentInfoWidget::EnvironmentInfoWidget(QWidget* parent) : QLabel(parent)
{
    setObjectName(QStringLiteral("environmentInfo"));
    setTextFormat(Qt::PlainText);
    setAlignment(Qt::AlignCenter);
    // Stays hidden unless the queued call finds a version. With this as its context, the call is
    // dropped if the label is destroyed first.
    hide();
    // Read after construction, as the platform answers asynchronously elsewhere.
    QTimer::singleShot(0, this, [this] {
        m_version = appVersionText();
        if (m_version.isEmpty()) {
            return;
        }
        QColor c = currentTheme().scheme.onSurface;
        c.setAlphaF(0.5f);
        styleLabel(this, TextRole::bodySmall, c, 10);
        setContentsMargins(16, 16, 16, 16);
        setText(m_version);
        show();
    });
}

} // namespace quorvan
