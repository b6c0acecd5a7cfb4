/*
 * Builds the support page, with a heading, tiles for guide, videos, e-mail and website, and an
 * info box, and opens what the tiles point to. Web links and the mail link both go through the
 * function held by SupportEmail::launcher(). A web link that fails ends in an error snack bar, a
 * mail link that fails in a dialog with the address to copy. The tiles are created once in the
 * constructor; layoutGrid(), called at its end and on each resize, only moves them between one and
 * two columns.
 */
#include "widgets/account/support_screen.h"

#include "foundation/l10n/app_localizations.h"
#include "foundation/l10n/l10n_keys.h"
#include "services/app/app_links.h"
#include "viewmodels/error_messages.h"
#include "widgets/kit/house_dialogs.h"
#include "widgets/kit/snack_bar.h"
#include "widgets/kit/themed_label.h"
#include "widgets/theme/icons.h"
#include "widgets/theme/theme_manager.h"

#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QGridLayout>
#include <QLoggingCategory>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QScrollArea>
#include <QVBoxLayout>

Q_LOGGING_CATEGORY(lcSupport, "quorvan.support")

namespace quorvan {

namespace {

// Takes the current localizations instead of those of a widget, so it also works in the static
// SupportEmail functions, where the view may be gone.
QString t(std::string_view key)
{
    return AppLocalizations::current().text(key);
}

// Handed to ThemedLabel as a colour rule: it takes the theme as an argument instead of holding on
// to one colour.
QColor primary(const AppTheme& theme)
{
    return theme.scheme.primary;
}

double cornerRule()
{
    return currentAppearance().cornerRadius();
}

// A card that runs its action when pressed.
class ContactTile : public QFrame {
  public:
    // The address is only the text on the tile. Where a press leads is decided by onTap alone, so
    // the two have to be changed together.
    ContactTile(const QString& icon, const QString& title, const QString& address,
                std::function<void()> onTap)
        : m_onTap(std::move(onTap))
    {
        setProperty("houseRole", QStringLiteral("card"));
        setCursor(Qt::PointingHandCursor);
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(16, 16, 16, 16);
        row->setSpacing(16);
        auto* glyph = new IconLabel(icon, 32);
        glyph->setColorRule([](const AppTheme& t) { return t.scheme.primary; });
        row->addWidget(glyph);
        auto* column = new QVBoxLayout;
        column->setSpacing(4);
        column->addWidget(new ThemedLabel(title, TextRole::titleMedium, {}, 700));
        auto* link = new ThemedLabel(address, TextRole::bodyMedium, primary);
        QFont font = link->font();
        font.setUnderline(true);
        link->setFont(font);
        column->addWidget(link);
        row->addLayout(column, 1);
        auto* open = new IconLabel(QStringLiteral("open_in_new"), 20);
        open->setColorRule([](const AppTheme& t) { return t.scheme.onSurfaceVariant; });
        row->addWidget(open);
    }

  protected:
    void mouseReleaseEvent(QMouseEvent* event) override
    {
        // The release counts only while the pointer is still over the tile, so a press can be
        // called off by dragging away. An empty action is skipped, as calling it would throw.
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && m_onTap) {
            m_onTap();
        }
    }

  private:
    std::function<void()> m_onTap;
};

} // namespace

// Returns a reference to the one shared function, so assigning to it changes how web links and the
// mail link are opened from then on. An empty function would throw when called, which both callers
// catch and treat as a failure.
std::function<bool(const QUrl&)>& SupportEmail::launcher()
{
    static std::function<bool(const QUrl&)> open = [](const QUrl& url) {
        return QDesktopServices::openUrl(url);
    };
    return open;
}

QCoro::Task<> SupportEmail::open(QWidget* context)
{
    QPointer<QWidget> view(context);
    // Stays false on an exception as well as on a refusal, so both end in the address dialog. The
    // flag is needed because C++ does not allow co_await inside a catch block.
    bool opened = false;
    try {
        // True means that the system took the request, not that a mail was written or sent.
        opened = launcher()(QUrl(QStringLiteral("mailto:") + QString::fromLatin1(app_links::kSupportEmail)));
    } catch (const std::exception& e) {
        qCWarning(lcSupport).noquote() << "SupportEmail: could not open an email app: " << e.what();
    }
    if (!opened) {
        qCWarning(lcSupport) << "SupportEmail: could not open an email app: the system refused";
        if (view) {
            co_await showAddress(view);
        }
    }
}

QCoro::Task<> SupportEmail::showAddress(QWidget* context)
{
    // The dialog is awaited below and the view can be deleted meanwhile, so it is followed through
    // a QPointer.
    QPointer<QWidget> view(context);
    const QString address = QString::fromLatin1(app_links::kSupportEmail);
    auto* content = new QWidget;
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    auto* intro = new ThemedLabel(t(l10n::key::contactSupportNoEmailApp), TextRole::bodyMedium);
    intro->setWordWrap(true);
    layout->addWidget(intro);
    auto* shown = new ThemedLabel(address, TextRole::titleMedium, {}, 700);
    shown->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(shown);
    // The values given to the buttons come back as the dialog's result: true for copy, false for
    // close.
    auto* close = dialogButton(t(l10n::key::close), false, ButtonTone::normal);
    auto* copy = dialogButton(t(l10n::key::copy), true, ButtonTone::normal);
    copy->setProperty("variant", QStringLiteral("filled"));
    copy->setIcon(
        materialIcon(QStringLiteral("copy"), [](const AppTheme& th) { return th.scheme.onPrimary; }));
    copy->setIconSize(QSize(18, 18));
    const RouteResult result =
        co_await AppDialog::show(view, t(l10n::key::contactSupport), content, {close, copy}, true);
    // A missing result counts as close. The address is copied even if the view has gone; only the
    // snack bar needs the view.
    if (result && result->toBool()) {
        // Straight to the clipboard: the address is no secret.
        QApplication::clipboard()->setText(address);
        if (view) {
            AppSnackBar::showSuccess(
                view, AppLocalizations::current().format(l10n::key::copiedToClipboard, t(l10n::key::email)));
        }
    }
}

SupportScreen::SupportScreen(bool embedded, QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("supportScreen"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    if (!embedded) {
        auto* bar = new ThemedLabel(t(l10n::key::contactUs), TextRole::titleLarge);
        bar->setContentsMargins(16, 12, 16, 12);
        outer->addWidget(bar);
    }
    auto* scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* body = new QWidget;
    // The same 1200 is used in layoutGrid() to work out the columns, so the two must change
    // together.
    body->setMaximumWidth(1200);
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 16, 0, 16);
    column->setSpacing(0);

    auto* heading = new QWidget;
    auto* headingLayout = new QVBoxLayout(heading);
    headingLayout->setContentsMargins(16, 0, 16, 0);
    auto* headRow = new QHBoxLayout;
    auto* agent = new IconLabel(QStringLiteral("support_agent"), 48);
    agent->setColorRule([](const AppTheme& t) { return t.scheme.primary; });
    headRow->addWidget(agent);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(4);
    titles->addWidget(new ThemedLabel(t(l10n::key::appTitle) + QLatin1Char(' ') + t(l10n::key::support),
                                      TextRole::headlineSmall, {}, 700));
    titles->addWidget(new ThemedLabel(t(l10n::key::wereHereToHelp), TextRole::bodyLarge,
                                      [](const AppTheme& th) { return th.scheme.onSurfaceVariant; }));
    headRow->addLayout(titles, 1);
    headingLayout->addLayout(headRow);
    headingLayout->addSpacing(16);
    auto* description = new ThemedLabel(t(l10n::key::supportDescription), TextRole::bodyMedium);
    description->setWordWrap(true);
    headingLayout->addWidget(description);
    headingLayout->addSpacing(12);
    auto* guideFirst =
        new ThemedLabel(t(l10n::key::checkUserGuideBeforeSupport), TextRole::bodyMedium, primary, 700);
    guideFirst->setWordWrap(true);
    headingLayout->addWidget(guideFirst);
    column->addWidget(heading);
    column->addSpacing(8);

    m_gridHost = new QWidget;
    m_grid = new QGridLayout(m_gridHost);
    m_grid->setContentsMargins(16, 0, 16, 0);
    m_grid->setSpacing(16);
    const auto url = [](const char* address) { return QUrl(QString::fromLatin1(address)); };
    // The order here is the order in the grid, row by row. The tiles have no parent until
    // layoutGrid() adds them to m_grid, which puts them under m_gridHost. The url helper is
    // captured by copy because a press comes long after this constructor has ended.
    m_tiles = {
        new ContactTile(QStringLiteral("menu_book"), t(l10n::key::userGuide),
                        QString::fromLatin1(app_links::kDocsDisplay),
                        [this, url] { launch(url(app_links::kDocs)); }),
        new ContactTile(QStringLiteral("play_circle_outline"), t(l10n::key::videoTutorials),
                        QString::fromLatin1(app_links::kVideosDisplay),
                        [this, url] { launch(url(app_links::kVideos)); }),
        new ContactTile(QStringLiteral("email"), t(l10n::key::emailSupport),
                        QString::fromLatin1(app_links::kSupportEmail),
                        [this] { m_tasks.start(SupportEmail::open(this), "opening the support e-mail"); }),
        new ContactTile(QStringLiteral("language"), t(l10n::key::visitOurWebsite),
                        QString::fromLatin1(app_links::kWebsiteDisplay),
                        [this, url] { launch(url(app_links::kWebsite)); }),
    };
    column->addWidget(m_gridHost);

    auto* info = new QFrame;
    info->setObjectName(QStringLiteral("supportInfo"));
    QColor tint = currentTheme().scheme.primary;
    tint.setAlphaF(0.1);
    // The selector names this one frame. A rule without it would also reach the labels inside, so
    // the object name and the selector must stay the same.
    info->setStyleSheet(QStringLiteral("#supportInfo { background: %1; border-radius: %2px; }")
                            .arg(tint.name(QColor::HexArgb))
                            .arg(cornerRule()));
    auto* infoLayout = new QVBoxLayout(info);
    infoLayout->setContentsMargins(16, 16, 16, 16);
    auto* infoHead = new QHBoxLayout;
    auto* infoIcon = new IconLabel(QStringLiteral("info_outline"), 24);
    infoIcon->setColorRule([](const AppTheme& t) { return t.scheme.primary; });
    infoHead->addWidget(infoIcon);
    infoHead->addSpacing(8);
    infoHead->addWidget(new ThemedLabel(t(l10n::key::supportInfoTitle), TextRole::titleMedium, {}, 700), 1);
    infoLayout->addLayout(infoHead);
    infoLayout->addSpacing(12);
    auto* infoText = new ThemedLabel(t(l10n::key::supportResponseInfo), TextRole::bodyMedium);
    infoText->setWordWrap(true);
    infoLayout->addWidget(infoText);
    auto* infoHost = new QWidget;
    auto* infoHostLayout = new QVBoxLayout(infoHost);
    infoHostLayout->setContentsMargins(16, 16, 16, 16);
    infoHostLayout->addWidget(info);
    column->addWidget(infoHost);
    column->addStretch(1);

    // The scroll area stretches this holder to its full width, while body stops at its maximum
    // width and sits in the middle.
    auto* centre = new QWidget;
    auto* centreLayout = new QHBoxLayout(centre);
    centreLayout->setContentsMargins(0, 0, 0, 0);
    centreLayout->addWidget(body);
    scroll->setWidget(centre);
    outer->addWidget(scroll);
    // Needs m_grid and the filled m_tiles, so it comes after both.
    layoutGrid();
}

int SupportScreen::gridColumns(int availableWidth, double textScale, int tileCount)
{
    // Larger text needs wider tiles, so the second column comes later: at 656 pixels for normal
    // text, at 816 from a scale of 1.5.
    const int minTile = textScale >= 1.5 ? 400 : 320;
    // A row of n tiles has n - 1 gaps of 16. Adding one gap to the width lets each tile count as
    // minTile + 16: 656 gives 672 / 336 = 2, while 655 gives 1.
    const int fits = (availableWidth + 16) / (minTile + 16);
    // At least one column, even for a width too small for a tile or below zero, and at most two.
    // The inner max keeps the upper bound at 1 when there are no tiles, as std::clamp needs a
    // lower bound that is not above the upper one.
    return std::clamp(fits, 1, std::min(2, std::max(tileCount, 1)));
}

void SupportScreen::layoutGrid()
{
    // The 32 are the left and right margins of the grid. A screen 688 wide leaves 656 and gets two
    // columns, one of 687 gets a single column.
    const int available = std::min(width(), 1200) - 32;
    const int columns = gridColumns(available, currentTheme().textScale, static_cast<int>(m_tiles.size()));
    // Resizes come often and mostly keep the column count; the grid layout then adjusts the tile
    // widths by itself.
    if (columns == m_columns) {
        return;
    }
    m_columns = columns;
    for (QWidget* tile : m_tiles) {
        // Takes the tile out of the layout only; the widget lives on and is placed again below.
        m_grid->removeWidget(tile);
    }
    for (int i = 0; i < m_tiles.size(); ++i) {
        // With two columns, tile 2 goes to row 1, column 0; with one column it goes to row 2.
        m_grid->addWidget(m_tiles[i], i / columns, i % columns);
    }
    // Both columns are set each time. Going from two to one, a leftover stretch would keep half
    // the width for an empty column. The 2 matches the cap in gridColumns().
    for (int c = 0; c < 2; ++c) {
        m_grid->setColumnStretch(c, c < columns ? 1 : 0);
    }
}

void SupportScreen::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    layoutGrid();
}

void SupportScreen::launch(const QUrl& url)
{
    try {
        // A plain refusal gets the fixed browser message, while an exception is shown with its own
        // text.
        if (!SupportEmail::launcher()(url)) {
            AppSnackBar::showError(this, t(l10n::key::couldNotLaunchBrowser));
        }
    } catch (const std::exception& e) {
        AppSnackBar::showError(this, t(l10n::key::error) + QStringLiteral(": ") +
                                         userMessage(e, AppLocalizations::of(this)));
    }
}

} // namespace quorvan
