/*
 * Shows password strength, generates passwords in a panel or dialog, and edits a password in a
 * field that can call up that dialog. In the panel an option change updates m_config, then
 * regenerate() makes the password and its entropy, refresh() draws them, and saveConfig() stores
 * the options. refresh() only reads that state, so the state must be set first. The dialog closes
 * with the chosen password, and the field waits for it and reports it through the same callback as
 * typed text.
 */
#include "widgets/editor/password_generator_widgets.h"

#include "foundation/l10n/app_localizations.h"
#include "foundation/l10n/l10n_keys.h"
#include "services/app/clipboard_guard.h"
#include "viewmodels/settings_view_model.h"
#include "widgets/kit/app_switch.h"
#include "widgets/kit/copy_notice.h"
#include "widgets/kit/navigation.h"
#include "widgets/kit/primary_button.h"
#include "widgets/kit/snack_bar.h"
#include "widgets/kit/themed_label.h"
#include "widgets/theme/color_math.h"
#include "widgets/theme/icons.h"
#include "widgets/theme/theme_manager.h"

#include <QApplication>
#include <QClipboard>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QSlider>
#include <QToolButton>
#include <QVBoxLayout>

#include <cmath>

namespace quorvan {

namespace {

QString msg(const QWidget* view, std::string_view key)
{
    return AppLocalizations::of(view).text(key);
}

// A bar filled to a fraction in a colour over the highest surface container.
class StrengthBar : public QWidget {
  public:
    StrengthBar(int height, QWidget* parent = nullptr) : QWidget(parent) { setFixedHeight(height); }
    void set(double fill, QColor colour)
    {
        // Clamped here so that paintEvent() can multiply by the width without running past the
        // track.
        m_fill = std::clamp(fill, 0.0, 1.0);
        m_colour = colour;
        update();
    }

  protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        // Half the height is the upper limit: at the 8 px used by the panel that is 4, so the ends
        // are fully round. A theme with square corners gets 0.
        const double radius =
            std::min<double>(currentAppearance().cornerRadius() > 0 ? 4.0 : 0.0, height() / 2.0);
        // The track goes down first and the fill over it; the other way round the track would
        // cover the fill.
        p.setBrush(currentTheme().scheme.surfaceContainerHighest);
        p.drawRoundedRect(rect(), radius, radius);
        p.setBrush(m_colour);
        p.drawRoundedRect(QRectF(0, 0, width() * m_fill, height()), radius, radius);
    }

  private:
    double m_fill = 0.0;
    QColor m_colour;
};

QString chipLabel(int index)
{
    // This order (lower case, upper case, digits, symbols) is repeated in the chip click handler,
    // settingsSummary() and refresh(), so all four must change together. The index is not checked;
    // callers pass 0 to 3.
    static const char* labels[] = {"a-z", "A-Z", "0-9", "!@#"};
    return QString::fromLatin1(labels[index]);
}

} // namespace

// The meter flag matters for Medium alone, where the indicator's bar gets a darker yellow than the
// generator; the other bands have one colour for both.
QColor strengthColor(StrengthBand band, bool meter)
{
    switch (band) {
    case StrengthBand::VeryWeak:
        return QColor(0xF4, 0x43, 0x36); // red
    case StrengthBand::Weak:
        return QColor(0xFF, 0x98, 0x00); // orange
    case StrengthBand::Medium:
        return meter ? QColor(0xFB, 0xC0, 0x2D)  // yellow, shade 700
                     : QColor(0xFF, 0xEB, 0x3B); // yellow
    case StrengthBand::Strong:
        return QColor(0x8B, 0xC3, 0x4A); // light green
    case StrengthBand::VeryStrong:
        return QColor(0x4C, 0xAF, 0x50); // green
    }
    // Reached only by a value outside the enum, as each band returns above.
    return Qt::red;
}

// The band colours are meant for fills, so labels get one derived by readableOn() from the band
// colour and three theme backgrounds. It reads the current theme on each call; a stored result
// would go stale when the theme changes.
QColor strengthTextColor(StrengthBand band)
{
    const AppTheme& t = currentTheme();
    return QColor::fromRgba(readableOn(
        strengthColor(band, false).rgba(),
        {t.scheme.surface.rgba(), t.scheme.surfaceContainerHighest.rgba(), t.cardColor.rgba()}, 4.5));
}

// ---------------------------------------------------------------- strength indicator

PasswordStrengthIndicator::PasswordStrengthIndicator(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("passwordStrengthIndicator"));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // Stays hidden until setPassword() gets some text.
    hide();
}

// Showing follows from the text, so the indicator needs a parent before it gets a non-empty
// password: Qt opens a widget without one as a window of its own.
void PasswordStrengthIndicator::setPassword(const QString& password)
{
    m_empty = password.isEmpty();
    m_rating = PasswordStrengthMeter::rate(password);
    setVisible(!m_empty);
    updateGeometry();
    update();
}

QString PasswordStrengthIndicator::labelText() const
{
    return m_empty ? QString() : msg(this, m_rating.labelKey);
}

QSize PasswordStrengthIndicator::sizeHint() const
{
    // Gap, bar, gap and one line of text: with a font 15 px high this gives 31. paintEvent()
    // repeats these figures as its offsets 8, 4 and 16, so change both together.
    return {200, 8 + 4 + 4 + fontMetrics().height()};
}

void PasswordStrengthIndicator::paintEvent(QPaintEvent*)
{
    if (m_empty) {
        return;
    }
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The bar takes the meter colour, while the label below it is painted in the separate text
    // colour.
    const QColor colour = strengthColor(m_rating.band, true);
    const double radius = currentAppearance().cornerRadius() > 0 ? 2.0 : 0.0;
    const QRectF track(0, 8, width(), 4);
    p.setPen(Qt::NoPen);
    p.setBrush(currentTheme().scheme.surfaceContainerHighest);
    p.drawRoundedRect(track, radius, radius);
    p.setBrush(colour);
    // The rating's fill is a fraction of the width: 0.5 on a 200 px wide indicator paints 100 px.
    p.drawRoundedRect(QRectF(0, 8, width() * m_rating.fill, 4), radius, radius);
    QFont f = font();
    f.setPixelSize(scaledPx(12));
    f.setWeight(QFont::Medium);
    p.setFont(f);
    p.setPen(strengthTextColor(m_rating.band));
    p.drawText(QRectF(0, 16, width(), height() - 16), Qt::AlignLeft | Qt::AlignVCenter, labelText());
}

// ---------------------------------------------------------------- generator panel

PasswordGeneratorContent::PasswordGeneratorContent(PasswordGeneratorServices services,
                                                   std::function<void(QString)> onUse,
                                                   std::function<void()> onCancel, QWidget* parent)
    : QWidget(parent), m_services(services), m_onUse(std::move(onUse)), m_onCancel(std::move(onCancel))
{
    setObjectName(QStringLiteral("passwordGeneratorContent"));
    // Settings are optional: without them the panel starts from the config's defaults and
    // saveConfig() writes nothing.
    if (m_services.settings) {
        m_config = m_services.settings->generatorConfig();
    }
    // A stored length is brought into range before the slider, the field or the first password
    // uses it.
    m_config.length = PasswordGenerator::clampLength(m_config.length);
    using namespace l10n::key;
    // The options and the password scroll; the actions stay under them, always in reach.
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    m_body = new QWidget;
    m_body->setObjectName(QStringLiteral("generatorBody"));
    auto* column = new QVBoxLayout(m_body);
    column->setContentsMargins(16, 16, 16, 8);
    column->setSpacing(12);

    // Options heading, opening and closing the options.
    auto* heading = new QPushButton(msg(this, generatorSettings));
    heading->setObjectName(QStringLiteral("generatorSettingsHeading"));
    heading->setFlat(true);
    heading->setCursor(Qt::PointingHandCursor);
    styleWithTheme(heading, [](const AppTheme& t) {
        return QStringLiteral("QPushButton{color:%1;font-weight:bold;text-align:left;border:none;padding:0;}")
            .arg(t.primaryText.name());
    });
    connect(heading, &QPushButton::clicked, this, [this] { setOptionsOpen(!m_optionsOpen); });
    column->addWidget(heading);
    m_summary = new QLabel;
    m_summary->setObjectName(QStringLiteral("generatorSummary"));
    m_summary->setTextFormat(Qt::PlainText);
    column->addWidget(m_summary);

    m_options = new QWidget;
    auto* options = new QVBoxLayout(m_options);
    options->setContentsMargins(0, 0, 0, 0);
    options->addWidget(new QLabel(msg(this, length)));
    auto* lengthRow = new QHBoxLayout;
    m_slider = new QSlider(Qt::Horizontal);
    m_slider->setObjectName(QStringLiteral("generatorLengthSlider"));
    // Set before the connection below on purpose: raising the minimum to 8 moves the slider off 0
    // and emits valueChanged, which would call updateLength() before m_lengthField exists.
    m_slider->setRange(8, 256);
    connect(m_slider, &QSlider::valueChanged, this, [this](int v) {
        // A value that the config already has is not applied again, so it does not replace the
        // password on show.
        if (v != PasswordGenerator::characterCount(m_config)) {
            updateLength(v);
        }
    });
    lengthRow->addWidget(m_slider, 1);
    m_lengthField = new QLineEdit;
    m_lengthField->setObjectName(QStringLiteral("generatorLengthField"));
    m_lengthField->setFixedWidth(60);
    m_lengthField->setAlignment(Qt::AlignCenter);
    m_lengthField->setInputMethodHints(Qt::ImhFormattedNumbersOnly);
    // Fires on Return or when the focus leaves, so the "1" on the way to "16" is not taken as a
    // length.
    connect(m_lengthField, &QLineEdit::editingFinished, this, &PasswordGeneratorContent::applyLengthText);
    lengthRow->addWidget(m_lengthField);
    options->addLayout(lengthRow);
    auto* chips = new QHBoxLayout;
    chips->setSpacing(8);
    for (int i = 0; i < 4; ++i) {
        auto* chip = new QToolButton;
        chip->setObjectName(QStringLiteral("generatorChip%1").arg(i));
        chip->setText(chipLabel(i));
        chip->setCheckable(true);
        chip->setProperty("houseRole", QStringLiteral("choiceChip"));
        chip->setCursor(Qt::PointingHandCursor);
        // Uses clicked and not toggled, because refresh() sets the chips with setChecked(), which
        // emits toggled; that would lead back into setOption() and refresh().
        connect(chip, &QToolButton::clicked, this, [this, i](bool on) {
            // The conditional yields the member itself, so the assignment writes to it: chip 2
            // sets includeNumbers and leaves the other changes unset.
            PasswordGeneratorConfig::Changes c;
            (i == 0   ? c.includeLowercase
             : i == 1 ? c.includeUppercase
             : i == 2 ? c.includeNumbers
                      : c.includeSymbols) = on;
            setOption(c);
        });
        chips->addWidget(chip);
        m_chips << chip;
    }
    chips->addStretch(1);
    options->addLayout(chips);
    // The value sets the switch's starting state only. refresh() does not update the switches as
    // it does the chips, so m_config must be loaded before the rows are built, and code that
    // changes these options elsewhere must move the switches too.
    const auto switchRow = [&](std::string_view title, std::string_view subtitle, bool value, auto apply) {
        auto* row = new QHBoxLayout;
        auto* texts = new QVBoxLayout;
        texts->addWidget(new QLabel(msg(this, title)));
        auto* sub = new QLabel(msg(this, subtitle));
        // Disabled for the muted text colour only; the label takes no input anyway.
        sub->setEnabled(false);
        texts->addWidget(sub);
        row->addLayout(texts, 1);
        auto* sw = new AppSwitch(value, [this, apply](bool on) {
            PasswordGeneratorConfig::Changes c;
            apply(c, on);
            setOption(c);
        });
        // A string_view need not end in a null character, so its size is passed along.
        sw->setObjectName(QString::fromLatin1(title.data(), static_cast<int>(title.size())) +
                          QStringLiteral("Switch"));
        row->addWidget(sw);
        options->addLayout(row);
    };
    switchRow(excludeSimilar, excludeSimilarSubtitle, m_config.excludeSimilar,
              [](PasswordGeneratorConfig::Changes& c, bool on) { c.excludeSimilar = on; });
    switchRow(excludeAmbiguous, excludeAmbiguousSubtitle, m_config.excludeAmbiguous,
              [](PasswordGeneratorConfig::Changes& c, bool on) { c.excludeAmbiguous = on; });
    m_options->setVisible(false);
    column->addWidget(m_options);

    // The password box and its strength.
    m_passwordBox = new QFrame;
    m_passwordBox->setObjectName(QStringLiteral("generatorPasswordBox"));
    m_passwordBox->setMinimumHeight(120);
    auto* boxLayout = new QVBoxLayout(m_passwordBox);
    boxLayout->setContentsMargins(16, 16, 16, 16);
    m_passwordLabel = new QLabel;
    m_passwordLabel->setObjectName(QStringLiteral("generatedPassword"));
    // Generated symbols may include "<" and "&"; with the default format the label could take them
    // for markup and show something other than the password.
    m_passwordLabel->setTextFormat(Qt::PlainText);
    m_passwordLabel->setAlignment(Qt::AlignCenter);
    m_passwordLabel->setWordWrap(true);
    m_passwordLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    QFont mono(QStringLiteral("monospace"));
    mono.setStyleHint(QFont::Monospace);
    mono.setBold(true);
    mono.setLetterSpacing(QFont::AbsoluteSpacing, 1.5);
    m_passwordLabel->setFont(mono);
    boxLayout->addWidget(m_passwordLabel);
    column->addWidget(m_passwordBox);
    auto* strengthRow = new QHBoxLayout;
    auto* bar = new StrengthBar(8);
    // m_bar has a plainer type because StrengthBar is known in this file only. refresh() casts it
    // back, so nothing but a StrengthBar may be stored here.
    m_bar = bar;
    strengthRow->addWidget(bar, 1);
    strengthRow->addSpacing(8);
    m_strength = new QLabel;
    m_strength->setObjectName(QStringLiteral("generatorStrength"));
    strengthRow->addWidget(m_strength);
    column->addLayout(strengthRow);

    auto* tools = new QHBoxLayout;
    tools->addStretch(1);
    const auto tool = [&](const QString& icon, std::string_view tip, const char* name, auto action) {
        auto* b = new QToolButton;
        b->setObjectName(QString::fromLatin1(name));
        b->setAutoRaise(true);
        b->setIcon(materialIcon(icon, [](const AppTheme& t) { return t.scheme.onSurfaceVariant; }));
        b->setToolTip(plainToolTip(msg(this, tip)));
        connect(b, &QToolButton::clicked, this, action);
        tools->addWidget(b);
    };
    tool(QStringLiteral("refresh"), l10n::key::regenerate, "generatorRegenerate", [this] { regenerate(); });
    tools->addSpacing(16);
    tool(QStringLiteral("content_copy"), l10n::key::copy, "generatorCopy", [this] { copyPassword(); });
    tools->addStretch(1);
    column->addLayout(tools);

    // Takes up spare height, so the content stays at the top when the panel is taller than needed.
    column->addStretch(1);
    m_scroll = new QScrollArea;
    m_scroll->setObjectName(QStringLiteral("generatorScroll"));
    // The body follows the width of the viewport, so a long password wraps; with the horizontal
    // bar off, overflowing text could not be scrolled to.
    m_scroll->setWidgetResizable(true);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->setWidget(m_body);
    outer->addWidget(m_scroll, 1);
    auto* footer = new QWidget;
    footer->setObjectName(QStringLiteral("generatorFooter"));
    auto* actions = new QHBoxLayout(footer);
    actions->setContentsMargins(16, 8, 16, 16);
    auto* cancelButton = new QPushButton(msg(this, cancel));
    cancelButton->setObjectName(QStringLiteral("generatorCancel"));
    cancelButton->setFlat(true);
    connect(cancelButton, &QPushButton::clicked, this, [this] {
        if (m_onCancel) {
            m_onCancel();
        }
    });
    auto* use = new PrimaryButton(
        msg(this, savePassword),
        [this] {
            // Reads m_password at the time of the click, so it hands over the password on show and
            // not the one made at construction.
            if (m_onUse) {
                m_onUse(m_password);
            }
        },
        QStringLiteral("check"));
    use->setObjectName(QStringLiteral("generatorUse"));
    actions->addWidget(cancelButton);
    actions->addStretch(1);
    actions->addWidget(use, 2);
    outer->addWidget(footer);
    m_footer = footer;

    // refresh() does not write the length field, so it gets its first text here. regenerate()
    // comes last because refresh() touches the slider, chips, labels, bar and box, which must all
    // exist by then. The first password is made without saving the options.
    m_lengthField->setText(QString::number(PasswordGenerator::characterCount(m_config)));
    regenerate();
}

// For 16 characters of lower case and digits, with both exclusions on, this gives "16", the word
// for characters, then "a-z" and "0-9", joined by commas.
QString PasswordGeneratorContent::settingsSummary() const
{
    const AppLocalizations l10n = AppLocalizations::of(this);
    QStringList parts{QString::number(PasswordGenerator::characterCount(m_config)) + QLatin1Char(' ') +
                      l10n.text(l10n::key::chars)};
    const bool on[] = {m_config.includeLowercase, m_config.includeUppercase, m_config.includeNumbers,
                       m_config.includeSymbols};
    for (int i = 0; i < 4; ++i) {
        if (on[i]) {
            parts << chipLabel(i);
        }
    }
    // The sense is turned round: similar and ambiguous characters are listed when they are
    // allowed, not when they are excluded.
    if (!m_config.excludeSimilar) {
        parts << l10n.text(l10n::key::similar);
    }
    if (!m_config.excludeAmbiguous) {
        parts << l10n.text(l10n::key::ambiguous);
    }
    return parts.join(QStringLiteral(", "));
}

// Rates the stored entropy, as refresh() does, so this text matches the strength label.
QString PasswordGeneratorContent::strengthLabel() const
{
    return msg(this, PasswordGenerator::rateGenerated(m_entropy).labelKey);
}

// Shared by the slider and the field. The clamped length is written back, so a typed number out of
// range is replaced by the one in use. setText() does not emit editingFinished, so this does not
// loop.
void PasswordGeneratorContent::updateLength(double value)
{
    m_config = m_config.copyWith({.length = PasswordGenerator::clampLength(value)});
    m_lengthField->setText(QString::number(PasswordGenerator::characterCount(m_config)));
    regenerate();
    saveConfig();
}

void PasswordGeneratorContent::applyLengthText()
{
    bool ok = false;
    const double value = m_lengthField->text().trimmed().toDouble(&ok);
    if (!ok || !std::isfinite(value)) {
        m_lengthField->setText(QString::number(PasswordGenerator::characterCount(m_config)));
        return;
    }
    updateLength(value);
}

// Replaces the password as well as the options: the old one may not fit the new choice of
// characters.
void PasswordGeneratorContent::setOption(const PasswordGeneratorConfig::Changes& changes)
{
    m_config = m_config.copyWith(changes);
    regenerate();
    saveConfig();
}

// Both calls must see the same m_config, since the entropy is worked out from the size of the pool
// the password was drawn from. Nothing is saved here, so the regenerate button writes no settings.
void PasswordGeneratorContent::regenerate()
{
    m_password = PasswordGenerator::generate(m_config);
    m_entropy =
        PasswordGenerator::entropy(m_password, static_cast<int>(PasswordGenerator::pool(m_config).size()));
    refresh();
}

// The summary and the options take turns: one is visible exactly when the other is not. The
// geometry update reaches GeneratorDialogFrame as a layout request, and that makes the route
// measure the panel again.
void PasswordGeneratorContent::setOptionsOpen(bool open)
{
    m_optionsOpen = open;
    m_options->setVisible(open);
    m_summary->setVisible(!open);
    // The dialog grows with the options, up to the window.
    updateGeometry();
}

// The password label wraps, so a narrow panel needs more height than a wide one.
bool PasswordGeneratorContent::hasHeightForWidth() const
{
    return true;
}

int PasswordGeneratorContent::heightForWidth(int width) const
{
    // The whole body, not the few lines a scroll area asks for, so the dialog can fit it.
    const int body =
        m_body->hasHeightForWidth() ? m_body->heightForWidth(width) : m_body->sizeHint().height();
    // The outer layout has no margins or spacing, so the two parts add up exactly: a body of 500
    // and a footer of 60 need 560. Spacing added there must be added here too.
    return body + m_footer->sizeHint().height();
}

QSize PasswordGeneratorContent::sizeHint() const
{
    const QSize body = m_body->sizeHint();
    // The height is worked out for the body's preferred width, even where the footer makes the
    // panel wider.
    return {std::max(body.width(), m_footer->sizeHint().width()), heightForWidth(body.width())};
}

// Draws the current password, entropy and options. It generates and saves nothing, so it can run
// again without side effects on them.
void PasswordGeneratorContent::refresh()
{
    const StrengthRating rating = PasswordGenerator::rateGenerated(m_entropy);
    const QColor colour = strengthColor(rating.band, false);
    m_passwordLabel->setText(m_password);
    static_cast<StrengthBar*>(m_bar)->set(rating.fill, colour);
    m_strength->setText(msg(this, rating.labelKey));
    m_strength->setStyleSheet(QStringLiteral("color:%1;font-weight:bold;font-size:%2px;")
                                  .arg(strengthTextColor(rating.band).name())
                                  .arg(scaledPx(12)));
    // The frame is the band colour at half opacity, written as HexArgb below because name() alone
    // would drop the alpha.
    QColor frame = colour;
    frame.setAlphaF(0.5f);
    // The id selector keeps the border and background on the box; a bare rule would also apply to
    // the password label inside it.
    m_passwordBox->setStyleSheet(
        QStringLiteral("#generatorPasswordBox{background:%1;border:2px solid %2;"
                       "border-radius:%3px;}")
            .arg(currentTheme().scheme.surfaceContainerHighest.name(), frame.name(QColor::HexArgb))
            .arg(currentAppearance().cornerRadius()));
    // Same order as chipLabel(), since each chip is matched by its index.
    const bool on[] = {m_config.includeLowercase, m_config.includeUppercase, m_config.includeNumbers,
                       m_config.includeSymbols};
    for (int i = 0; i < m_chips.size(); ++i) {
        m_chips[i]->setChecked(on[i]);
    }
    // Without the blocker the slider would report back through updateLength(). A length outside
    // its range would then return as 8 or 256 and overwrite the config.
    const QSignalBlocker block(m_slider);
    m_slider->setValue(PasswordGenerator::characterCount(m_config));
    m_summary->setText(settingsSummary());
}

void PasswordGeneratorContent::saveConfig()
{
    // Without settings the options last only as long as the panel.
    if (m_services.settings) {
        // The panel goes on at once; the last write stands.
        m_tasks.start(m_services.settings->saveGeneratorConfig(m_config), "save generator options");
    }
}

void PasswordGeneratorContent::copyPassword()
{
    // With a clipboard guard the copy goes through it as a task; without one the text goes
    // straight to the system clipboard. copyNotice() gets the same pointer, null included.
    if (m_services.clipboard) {
        m_tasks.start(m_services.clipboard->copy(m_password), "copy password");
    } else {
        QApplication::clipboard()->setText(m_password);
    }
    AppSnackBar::showSuccess(this, copyNotice(AppLocalizations::of(this),
                                              msg(this, l10n::key::passwordCopied), m_services.clipboard));
}

// ---------------------------------------------------------------- dialog

namespace {

// The dialog's surface: the title over the generator. It follows the generator's height (the
// options open and close), so the route is asked to lay it out again whenever that changes.
class GeneratorDialogFrame : public QWidget {
  public:
    using QWidget::QWidget;

  protected:
    bool event(QEvent* event) override
    {
        // The base class runs first, so the frame's own handling of the request is done before the
        // route measures it.
        const bool handled = QWidget::event(event);
        if (event->type() == QEvent::LayoutRequest) {
            OverlayRoute::relayoutAround(this);
        }
        return handled;
    }
};

} // namespace

// Builds the title and the generator, opens them as a dialog route and waits for it to close. The
// context is used only before the wait, so it need not outlive the dialog.
QCoro::Task<std::optional<QString>> PasswordGeneratorDialog::show(const QWidget* context,
                                                                  PasswordGeneratorServices services)
{
    auto* holder = new GeneratorDialogFrame;
    holder->setObjectName(QStringLiteral("passwordGeneratorDialog"));
    auto* column = new QVBoxLayout(holder);
    column->setContentsMargins(0, 16, 0, 0);
    column->setSpacing(0);
    auto* title = new QLabel(AppLocalizations::of(context).text(l10n::key::passwordGenerator));
    title->setObjectName(QStringLiteral("passwordGeneratorTitle"));
    title->setContentsMargins(16, 0, 16, 0);
    QFont f = title->font();
    f.setPixelSize(scaledPx(20));
    title->setFont(f);
    column->addWidget(title);
    // The callbacks hold a guarded pointer, which turns null when the frame is destroyed instead
    // of dangling.
    QPointer<QWidget> h(holder);
    auto* content = new PasswordGeneratorContent(
        services, [h](const QString& password) { closeRoute(h, password); }, [h] { closeRoute(h); });
    column->addWidget(content, 1);
    holder->setAutoFillBackground(true);
    auto* route = new DialogRoute(holder);
    // Half a wide window, most of a narrow one; as tall as the generator, at least a steady
    // 560 px where the window has them, and never past the window: the generator then scrolls
    // its options under the actions, which stay in view.
    // A layout asks a widget with a layout of its own for that layout's height, which here is
    // only the scroll area's, so the generator is asked itself.
    QPointer<PasswordGeneratorContent> generator(content);
    QPointer<QLabel> heading(title);
    route->setSizeForArea([heading, generator](const QSize& area) {
        // An area 1000 px wide gives 500, one of 800 gives 680. At 300 the factor gives 294, but
        // the 8 px kept free limit it to 292.
        const double factor = area.width() > 900 ? 0.5 : area.width() > 600 ? 0.85 : 0.98;
        const int width = std::min(static_cast<int>(area.width() * factor), area.width() - 8);
        // Keeps 32 px of the height free; the lower bound of 0 stops a tiny window from giving a
        // negative height.
        const int room = std::max(0, area.height() - 32);
        // The 16 is the top margin of the frame's column and must change with it. If either widget
        // is gone, all the room is taken.
        const int wanted = generator && heading
                               ? 16 + heading->sizeHint().height() + generator->heightForWidth(width)
                               : room;
        // In an area 800 px high the room is 768: a wish of 400 is raised to 560 and one of 900
        // cut to 768. At 500 the room is 468, and the result is 468 whatever the wish.
        return QSize(width, std::min(std::max(wanted, std::min(560, room)), room));
    });
    Navigator* nav = Navigator::of(context);
    // No navigator has taken the route over at this point, so it is deleted here.
    if (!nav) {
        delete route;
        co_return std::nullopt;
    }
    const RouteResult result = co_await nav->open(route);
    // Cancel closes the route without a value, so only a password from the use button gets past
    // this test.
    if (!result || result->typeId() != QMetaType::QString) {
        co_return std::nullopt;
    }
    co_return result->toString();
}

// ---------------------------------------------------------------- password field

PasswordEditorField::PasswordEditorField(const QString& text, const QString& label,
                                         std::function<void(QString)> onChanged,
                                         PasswordGeneratorServices services, QWidget* parent)
    : QWidget(parent), m_input(new QLineEdit(text)), m_reveal(new QToolButton), m_generate(new QToolButton),
      m_onChanged(std::move(onChanged)), m_services(services)
{
    setObjectName(QStringLiteral("passwordEditorField"));
    const AppLocalizations l10n = AppLocalizations::of(this);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    m_input->setObjectName(QStringLiteral("passwordEditorInput"));
    m_input->setFrame(false);
    setFieldHint(m_input, l10n.format(l10n::key::enterValue, label));
    m_input->setInputMethodHints(Qt::ImhHiddenText | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText);
    // textEdited reports typing but not setText(), so a generated password is reported once, by
    // setGenerated() itself.
    connect(m_input, &QLineEdit::textEdited, this, [this](const QString& t) {
        if (m_onChanged) {
            m_onChanged(t);
        }
    });
    row->addWidget(m_input, 1);
    for (QToolButton* b : {m_reveal, m_generate}) {
        b->setAutoRaise(true);
        // Clicking a button leaves the focus and the cursor in the input.
        b->setFocusPolicy(Qt::NoFocus);
        b->setCursor(Qt::PointingHandCursor);
        row->addWidget(b);
    }
    m_reveal->setObjectName(QStringLiteral("passwordRevealButton"));
    connect(m_reveal, &QToolButton::clicked, this, [this] {
        m_hidden = !m_hidden;
        refreshReveal();
    });
    m_generate->setObjectName(QStringLiteral("passwordGenerateButton"));
    m_generate->setIcon(
        materialIcon(QStringLiteral("password"), [](const AppTheme& t) { return t.scheme.primary; }));
    m_generate->setToolTip(plainToolTip(l10n.text(l10n::key::generatePassword)));
    connect(m_generate, &QToolButton::clicked, this, [this] { m_tasks.start(generate(), "generate"); });
    // Focus given to this widget goes to the input, so callers need not know of it.
    setFocusProxy(m_input);
    // A new line edit shows its text in clear, so the echo mode must be brought in line with
    // m_hidden before the field is shown.
    refreshReveal();
}

// The icon and tooltip name what a click will do, not the present state: while the text is hidden
// they offer to show it.
void PasswordEditorField::refreshReveal()
{
    const AppLocalizations l10n = AppLocalizations::of(this);
    m_input->setEchoMode(m_hidden ? QLineEdit::Password : QLineEdit::Normal);
    m_reveal->setIcon(materialIcon(m_hidden ? QStringLiteral("visibility") : QStringLiteral("visibility_off"),
                                   [](const AppTheme& t) { return t.scheme.onSurfaceVariant; }));
    m_reveal->setToolTip(
        plainToolTip(l10n.text(m_hidden ? l10n::key::showPassword : l10n::key::hidePassword)));
}

void PasswordEditorField::setGenerated(const QString& password)
{
    m_input->setText(password);
    m_input->deselect();
    // setText() does not trigger the textEdited handler, so without this call the owner would keep
    // the old password.
    if (m_onChanged) {
        m_onChanged(password);
    }
}

// Runs as a task of the field and resumes when the dialog closes, possibly much later.
QCoro::Task<void> PasswordEditorField::generate()
{
    // Taken before the wait and checked straight after it, because the field can be destroyed
    // while the dialog is open. No member may be used between resuming and the check.
    const auto alive = m_tasks.guard();
    const std::optional<QString> password = co_await PasswordGeneratorDialog::show(this, m_services);
    alive.check();
    // A cancelled dialog gives no value, and the text already in the field stays.
    if (password) {
        setGenerated(*password);
    }
}

} // namespace quorvan
