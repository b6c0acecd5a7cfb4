/*
 * Builds the vault's statistics screen and the text helpers its figures need. load reads the
 * figures one after another into a local copy and replaces m_figures only when the whole round
 * succeeded; rebuild then empties the column and fills it again from m_loading and m_figures. A
 * full load therefore calls rebuild twice, first for the spinner and then for the result. Object
 * names given to the cards and headings, together with a stale mark on discarded widgets, let
 * cardValue and sectionTitles read back what is on show.
 */
#include "widgets/settings/database_analytics_screen.h"

#include "database/item_types/item_type_definitions.h"
#include "database/models/vault_item.h"
#include "foundation/l10n/app_localizations.h"
#include "foundation/l10n/l10n_keys.h"
#include "services/app/auth_service.h"
#include "viewmodels/error_messages.h"
#include "widgets/kit/busy_spinner.h"
#include "widgets/kit/flow_layout.h"
#include "widgets/kit/format_utils.h"
#include "widgets/kit/navigation.h"
#include "widgets/kit/snack_bar.h"
#include "widgets/kit/themed_label.h"
#include "widgets/settings/app_charts.h"
#include "widgets/theme/icons.h"
#include "widgets/theme/theme_manager.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

namespace quorvan {

// The limits are exclusive: 1023 gives "1023 B", 1024 gives "1.0 KB" and 1536 gives "1.5 KB". The
// divisors are doubles, so the fraction survives the division. QString::number writes plain
// digits, and localizeDigits swaps them once at the end.
QString formatAnalyticsBytes(qint64 bytes)
{
    constexpr double kKB = 1024.0;
    constexpr double kMB = 1024.0 * 1024.0;
    constexpr double kGB = 1024.0 * 1024.0 * 1024.0;
    QString text;
    if (bytes < 1024) {
        text = QString::number(bytes) + QStringLiteral(" B");
    } else if (bytes < 1024LL * 1024) {
        text = QString::number(bytes / kKB, 'f', 1) + QStringLiteral(" KB");
    } else if (bytes < 1024LL * 1024 * 1024) {
        text = QString::number(bytes / kMB, 'f', 1) + QStringLiteral(" MB");
    } else {
        text = QString::number(bytes / kGB, 'f', 1) + QStringLiteral(" GB");
    }
    return FormatUtils::localizeDigits(text);
}

namespace {

// Translates the keys and merges those that share a name, keeping the place of the first. With
// counts a: 3, b: 2, c: 1 and both a and c shown as "Note", the result is Note: 4, then the name
// of b: 2; the list is not sorted again.
OrderedCounts rekey(const OrderedCounts& counts, const std::function<QString(const QString&)>& name)
{
    OrderedCounts out;
    for (const auto& [key, count] : counts) {
        const QString shown = name(key);
        auto it = std::find_if(out.begin(), out.end(), [&](const auto& e) { return e.first == shown; });
        if (it == out.end()) {
            out.append({shown, count});
        } else {
            it->second += count;
        }
    }
    return out;
}

// A summary card: the icon in a tinted circle beside the label over the value.
class SummaryCard : public QWidget {
  public:
    SummaryCard(const QString& name, const QString& icon, QColor colour, const QString& label,
                const QString& value)
    {
        // cardValue looks the card up by this prefix and name; the value label's name below serves
        // the same lookup.
        setObjectName(QStringLiteral("analyticsCard_") + name);
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(16, 12, 16, 12);
        row->setSpacing(12);
        auto* glyph = new IconLabel(icon, 24);
        glyph->setColor(colour);
        glyph->setFixedSize(40, 40);
        glyph->setAlignment(Qt::AlignCenter);
        QColor tint = colour;
        tint.setAlphaF(0.1);
        // Half of the 40-pixel side as radius makes a circle. HexArgb keeps the alpha in the text;
        // the default name() would drop it and paint the full colour.
        glyph->setStyleSheet(
            QStringLiteral("background: %1; border-radius: 20px;").arg(tint.name(QColor::HexArgb)));
        row->addWidget(glyph);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        texts->addWidget(new ThemedLabel(label, TextRole::bodyMedium,
                                         [](const AppTheme& t) { return t.textColor(TextRole::bodySmall); }));
        auto* shown = new ThemedLabel(value, TextRole::titleMedium, {}, 700);
        shown->setObjectName(QStringLiteral("analyticsCardValue"));
        texts->addWidget(shown);
        row->addLayout(texts, 1);
    }

  protected:
    void paintEvent(QPaintEvent*) override
    {
        const double r = std::max(4.0, currentAppearance().cornerRadius());
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QColor shadow(0, 0, 0, 30);
        p.setPen(Qt::NoPen);
        p.setBrush(shadow);
        // The shadow goes first and reaches the bottom edge, while the card ends 2 pixels above
        // it, so a thin dark rim stays visible below.
        p.drawRoundedRect(QRectF(rect()).adjusted(1, 2, -1, 0), r, r);
        p.setBrush(currentTheme().cardColor);
        p.drawRoundedRect(QRectF(rect()).adjusted(0, 0, 0, -2), r, r);
    }
};

} // namespace

OrderedCounts localizeItemTypeCounts(const OrderedCounts& counts, const AppLocalizations& l)
{
    return rekey(counts, [&l](const QString& key) { return getItemTypeDisplayName(key, l); });
}

// Each key is parsed to a field type before it is named, so keys that parse to the same type end
// up in one entry.
OrderedCounts localizeFieldTypeCounts(const OrderedCounts& counts, const AppLocalizations& l)
{
    return rekey(counts,
                 [&l](const QString& key) { return getFieldTypeDisplayName(fieldTypeFromString(key), l); });
}

DatabaseAnalyticsScreen::DatabaseAnalyticsScreen(DatabaseAnalyticsService* service, AuthService* auth,
                                                 bool withBackButton, QWidget* parent)
    : QWidget(parent), m_service(service), m_auth(auth)
{
    setObjectName(QStringLiteral("databaseAnalyticsScreen"));
    setAutoFillBackground(true);
    const AppLocalizations l = AppLocalizations::of(this);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    auto* bar = new QHBoxLayout;
    bar->setContentsMargins(8, 8, 8, 8);
    if (withBackButton) {
        auto* back = new QToolButton;
        back->setObjectName(QStringLiteral("analyticsBack"));
        back->setAutoRaise(true);
        back->setIcon(
            materialIcon(QStringLiteral("arrow_back"), [](const AppTheme& t) { return t.iconColor; }));
        back->setToolTip(plainToolTip(l.text(l10n::key::back)));
        connect(back, &QToolButton::clicked, this, [this] {
            if (Navigator* navigator = Navigator::of(this)) {
                navigator->pop();
            }
        });
        bar->addWidget(back);
    }
    auto* title = new ThemedLabel(l.text(l10n::key::databaseAnalyticsTitle), TextRole::titleLarge);
    title->setObjectName(QStringLiteral("analyticsTitle"));
    // Ignored lets a long title shrink instead of forcing the screen's minimum width up.
    title->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    bar->addWidget(title, 1);
    auto* refresh = new QToolButton;
    refresh->setObjectName(QStringLiteral("analyticsRefresh"));
    refresh->setAutoRaise(true);
    refresh->setIcon(materialIcon(QStringLiteral("refresh"), [](const AppTheme& t) { return t.iconColor; }));
    refresh->setToolTip(plainToolTip(l.text(l10n::key::refresh)));
    connect(refresh, &QToolButton::clicked, this, [this] { m_tasks.start(load(), "refreshing"); });
    bar->addWidget(refresh);
    column->addLayout(bar);
    auto* content = new QWidget;
    m_column = new QVBoxLayout(content);
    m_column->setContentsMargins(16, 8, 16, 16);
    m_column->setSpacing(12);
    auto* scroll = transparentScrollArea(content);
    scroll->setWidgetResizable(true);
    column->addWidget(scroll, 1);
    rebuild();
    m_tasks.start(load(), "loading");
}

QCoro::Task<void> DatabaseAnalyticsScreen::load()
{
    if (!m_service) {
        co_return;
    }
    // The screen may be destroyed during a wait below, so the guard is taken before the first one
    // and checked after each, before a member is used again.
    const auto alive = m_tasks.guard();
    m_loading = true;
    rebuild();
    // Filled apart from m_figures: a read that fails halfway leaves the earlier figures whole.
    Figures next;
    std::exception_ptr failure;
    try {
        next.items = co_await m_service->getItemCount();
        alive.check();
        next.deleted = co_await m_service->getDeletedItemCount();
        alive.check();
        next.relations = co_await m_service->getRelationCount();
        alive.check();
        next.storage = co_await m_service->getTotalStorageSize();
        alive.check();
        next.itemTypes = co_await m_service->getItemTypeCounts();
        alive.check();
        next.activity = co_await m_service->getModifiedTimeStats();
        alive.check();
        // Field types need the data key: none while the vault is locked or nobody is signed in.
        if (m_auth && m_auth->isAuthenticated() && !m_auth->isLocked() && m_auth->dataKey()) {
            // The session is examined only after the earlier waits, so a vault locked in the
            // meantime is noticed. Without a key the counts stay empty and rebuild leaves out the
            // section.
            next.fieldTypes = co_await m_service->getFieldTypeCounts(m_auth->dataKey());
            alive.check();
        }
    } catch (const std::exception&) {
        failure = std::current_exception();
    }
    // A read that throws skips the check behind it, so the guard is asked once more before the
    // members below are touched.
    alive.check();
    // Cleared on failure as well; otherwise rebuild would go on showing the spinner. After a
    // failure the cards return with the last good figures, or zeros if there are none.
    m_loading = false;
    if (failure) {
        const AppLocalizations l = AppLocalizations::of(this);
        AppSnackBar::show(this, l.text(l10n::key::error) + QStringLiteral(": ") + userMessage(failure, l));
    } else {
        m_figures = next;
    }
    rebuild();
}

void DatabaseAnalyticsScreen::rebuild()
{
    // Deleting a layout item does not delete its widget, so the two are freed separately.
    // deleteLater keeps the widget among the children until the event loop runs; hiding it takes
    // it off the screen, and the mark tells cardValue and sectionTitles to skip it. Stretches have
    // no widget.
    while (QLayoutItem* item = m_column->takeAt(0)) {
        if (QWidget* w = item->widget()) {
            w->setProperty("stale", true);
            w->hide();
            w->deleteLater();
        }
        delete item;
    }
    if (m_loading) {
        auto* spinner = new BusySpinner(32, 3);
        spinner->setObjectName(QStringLiteral("analyticsSpinner"));
        m_column->addStretch(1);
        m_column->addWidget(spinner, 0, Qt::AlignCenter);
        m_column->addStretch(1);
        return;
    }
    const AppLocalizations l = AppLocalizations::of(this);
    auto* cards = new QWidget;
    cards->setObjectName(QStringLiteral("analyticsCards"));
    auto* flow = new FlowLayout(cards, 8);
    flow->setContentsMargins(0, 0, 0, 0);
    const auto card = [&](const char* name, const char* icon, QRgb colour, std::string_view label,
                          const QString& value) {
        auto* c = new SummaryCard(QString::fromLatin1(name), QString::fromLatin1(icon), QColor(colour),
                                  l.text(label), value);
        c->setMinimumWidth(200);
        // Cards are held at 200 pixels when the screen is wider than 600, otherwise they are free
        // to grow. The width is the one the screen has when rebuild runs.
        c->setMaximumWidth(width() > 600 ? 200 : QWIDGETSIZE_MAX);
        flow->addWidget(c);
    };
    card("activeItems", "description", 0xFF1E88E5, l10n::key::activeItems,
         FormatUtils::localizeInt(m_figures.items));
    card("deletedItems", "delete_outline", 0xFFE53935, l10n::key::deletedItems,
         FormatUtils::localizeInt(m_figures.deleted));
    card("relations", "link", 0xFF43A047, l10n::key::relations,
         FormatUtils::localizeInt(m_figures.relations));
    card("activeStorage", "storage", 0xFFFB8C00, l10n::key::activeStorage,
         formatAnalyticsBytes(m_figures.storage.active));
    card("deletedStorage", "delete_sweep", 0xFF795548, l10n::key::deletedStorage,
         formatAnalyticsBytes(m_figures.storage.deleted));
    m_column->addWidget(cards);
    const auto section = [&](const QString& title) {
        auto* label = new ThemedLabel(title, TextRole::bodyMedium, {}, 700);
        label->setObjectName(QStringLiteral("analyticsSection"));
        m_column->addWidget(label);
    };
    // An empty set gets neither heading nor chart; the same goes for the two sections below.
    if (!m_figures.itemTypes.isEmpty()) {
        section(l.text(l10n::key::itemTypes));
        auto* pie =
            new AppPieChart(localizeItemTypeCounts(m_figures.itemTypes, l), l.text(l10n::key::typeOthers));
        pie->setObjectName(QStringLiteral("itemTypesChart"));
        m_column->addWidget(pie);
    }
    if (!m_figures.fieldTypes.isEmpty()) {
        section(l.text(l10n::key::fieldTypes));
        auto* pie =
            new AppPieChart(localizeFieldTypeCounts(m_figures.fieldTypes, l), l.text(l10n::key::typeOthers));
        pie->setObjectName(QStringLiteral("fieldTypesChart"));
        m_column->addWidget(pie);
    }
    if (!m_figures.activity.isEmpty()) {
        section(FormatUtils::localizeDigits(l.text(l10n::key::activityLast30Days)));
        auto* bars = new AppBarChart(m_figures.activity);
        bars->setObjectName(QStringLiteral("activityChart"));
        m_column->addWidget(bars);
    }
    m_column->addStretch(1);
}

QString DatabaseAnalyticsScreen::cardValue(const QString& name) const
{
    for (const auto* card : findChildren<QWidget*>(QStringLiteral("analyticsCard_") + name)) {
        // The mark sits on the container that rebuild took from the column, not on the card
        // itself, hence the look at the parent. While loading, no live card exists and the result
        // is empty.
        if (card->parentWidget() && card->parentWidget()->property("stale").toBool()) {
            continue;
        }
        if (const auto* value = card->findChild<QLabel*>(QStringLiteral("analyticsCardValue"))) {
            return value->text();
        }
    }
    return QString();
}

QStringList DatabaseAnalyticsScreen::sectionTitles() const
{
    QStringList titles;
    for (const auto* label : findChildren<QLabel*>(QStringLiteral("analyticsSection"))) {
        // Headings lie directly in the column, so they carry the mark themselves.
        if (!label->property("stale").toBool()) {
            titles << label->text();
        }
    }
    return titles;
}

} // namespace quorvan
