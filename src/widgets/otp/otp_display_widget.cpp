/*
 * Shows a one-time code that stays masked until it is asked for, with a ring that counts down its
 * remaining seconds. The constructor builds the controls, parses the stored text and draws the
 * hidden state. Revealing takes one immediate reading from the TotpService and then sets up a
 * watch, whose updates pass through apply() into the code, remaining and period fields. Hiding
 * drops the watch and empties the code. refresh() copies those fields to the controls, while
 * relayout() arranges the controls by the available width.
 */
#include "widgets/otp/otp_display_widget.h"

#include "foundation/l10n/app_localizations.h"
#include "foundation/l10n/l10n_keys.h"
#include "services/app/clipboard_guard.h"
#include "widgets/kit/copy_notice.h"
#include "widgets/kit/icon_tool_button.h"
#include "widgets/kit/item_filters.h"
#include "widgets/kit/snack_bar.h"
#include "widgets/kit/themed_label.h"
#include "widgets/theme/icons.h"
#include "widgets/theme/theme_manager.h"

#include <QBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QToolButton>

namespace quorvan {

namespace {

// Tab reaches them and Enter or Space presses them, so a code is revealed and copied from the
// keyboard; a click leaves the keys where they were.
QToolButton* smallButton(const QString& icon, int size)
{
    QToolButton* button = iconToolButton(icon, QString(), size, false);
    button->setFocusPolicy(Qt::TabFocus);
    return button;
}

} // namespace

QString groupOtpCode(const QString& code)
{
    if (code.size() == 6) {
        return code.left(3) + QLatin1Char(' ') + code.mid(3);
    }
    if (code.size() == 8) {
        return code.left(4) + QLatin1Char(' ') + code.mid(4);
    }
    return code;
}

CountdownRing::CountdownRing(int side, QWidget* parent) : QWidget(parent)
{
    setFixedSize(side, side);
}

void CountdownRing::setState(int remaining, int period)
{
    m_remaining = remaining;
    // The period is a divisor in paintEvent(), so it is held at 1 or more.
    m_period = std::max(1, period);
    update();
}

void CountdownRing::paintEvent(QPaintEvent*)
{
    const AppTheme& theme = currentTheme();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The pen is centred on the outline and reaches 1.25 px beyond it; the 2 px inset keeps the
    // stroke inside the widget.
    const QRectF box = QRectF(rect()).adjusted(2, 2, -2, -2);
    QColor track = theme.scheme.outlineVariant;
    p.setPen(QPen(track, 2.5));
    p.drawEllipse(box);
    p.setPen(QPen(isUrgent() ? theme.scheme.error : theme.scheme.primary, 2.5, Qt::SolidLine, Qt::RoundCap));
    const double fraction = std::clamp(double(m_remaining) / m_period, 0.0, 1.0);
    // QPainter counts angles in sixteenths of a degree from three o'clock, counter-clockwise when
    // positive, so the arc starts at twelve and runs to the left. With 15 of 30 seconds remaining
    // the fraction is 0.5 and the span 2880, half a turn.
    p.drawArc(box, 90 * 16, int(fraction * 360 * 16));
    QFont font = theme.font(TextRole::labelSmall);
    // The digits take two fifths of the height: 11 px in a ring of 28, 9 px in one of 24, and 8 px
    // at the least.
    font.setPixelSize(std::max(8, height() * 2 / 5));
    p.setFont(font);
    p.setPen(isUrgent() ? theme.scheme.error : theme.scheme.onSurface);
    p.drawText(rect(), Qt::AlignCenter, QString::number(m_remaining));
}

OtpDisplayWidget::OtpDisplayWidget(const QString& otpData, std::optional<VaultItem> item,
                                   const QString& label, bool compact, bool vertical,
                                   ClipboardGuard* clipboard, QWidget* parent)
    : QWidget(parent), m_item(std::move(item)), m_label(label), m_compact(compact), m_vertical(vertical),
      m_clipboard(clipboard)
{
    setObjectName(QStringLiteral("otpDisplay"));
    const AppLocalizations l10n = AppLocalizations::of(this);
    m_codeView = new QLabel;
    m_codeView->setObjectName(QStringLiteral("otpCode"));
    m_codeView->setTextFormat(Qt::PlainText);
    QFont mono(QStringLiteral("Monospace"));
    mono.setStyleHint(QFont::Monospace);
    mono.setWeight(QFont::DemiBold);
    mono.setLetterSpacing(QFont::AbsoluteSpacing, 2);
    mono.setPixelSize(scaledPx(compact ? 18 : 20));
    m_codeView->setFont(mono);
    m_ring = new CountdownRing(compact ? 24 : 28);
    m_toggle = smallButton(QStringLiteral("visibility"), 20);
    m_toggle->setObjectName(QStringLiteral("otpToggle"));
    m_copy = smallButton(QStringLiteral("content_copy"), 20);
    m_copy->setObjectName(QStringLiteral("otpCopy"));
    m_copy->setToolTip(plainToolTip(l10n.text(l10n::key::copy)));
    connect(m_toggle, &QToolButton::clicked, this, [this] { setVisibleCode(!m_visible); });
    connect(m_copy, &QToolButton::clicked, this, [this] { copyCode(); });

    // The ring and the buttons share one widget, so relayout() can move them under the code as a
    // single block.
    m_controls = new QWidget;
    auto* controls = new QHBoxLayout(m_controls);
    controls->setContentsMargins(0, 0, 0, 0);
    controls->setSpacing(4);
    controls->addWidget(m_ring);
    controls->addWidget(m_toggle);
    controls->addWidget(m_copy);

    m_codeRow = new QBoxLayout(QBoxLayout::LeftToRight);
    m_codeRow->setSpacing(8);
    m_codeRow->addWidget(m_codeView);
    m_codeRow->addWidget(m_controls);
    m_codeRow->addStretch(1);

    m_outer = new QBoxLayout(QBoxLayout::TopToBottom, this);
    m_outer->setContentsMargins(compact ? 0 : 8, compact ? 0 : 4, compact ? 0 : 8, compact ? 0 : 4);
    // In the compact form m_labelView stays null; relayout() returns before it would use it.
    if (!compact) {
        m_labelView = new ThemedLabel(
            breakableLongRuns(label), TextRole::bodySmall,
            [](const AppTheme& t) { return t.scheme.onSurfaceVariant; }, 600);
        m_labelView->setObjectName(QStringLiteral("otpLabel"));
        // A label the user wrote wraps rather than widening the pane it stands in.
        m_labelView->setWordWrap(true);
        // A label opens with a Latin word in some languages ("OTP ..." in Urdu), and a label is
        // aligned by its text's own direction: it keeps to the start of the row either way.
        m_labelView->setAlignment(Qt::AlignAbsolute | Qt::AlignVCenter |
                                  (m_labelView->isRightToLeft() ? Qt::AlignRight : Qt::AlignLeft));
        m_outer->addWidget(m_labelView);
    }
    m_outer->addLayout(m_codeRow, 1);
    parse(otpData);
    refresh();
}

OtpDisplayWidget::~OtpDisplayWidget() = default;

void OtpDisplayWidget::setTotpService(TotpService service)
{
    m_totp = std::move(service);
    if (m_visible) {
        // stop() also clears m_visible, so the flag is set again before start(), whose listener
        // ignores updates while it is false.
        stop();
        m_visible = true;
        start();
    }
}

void OtpDisplayWidget::parse(const QString& otpData)
{
    m_otpData = otpData;
    m_data = TotpService::parseFieldValue(otpData);
    if (m_data) {
        m_period = TotpService::effectivePeriod(m_data->period);
    }
    setVisible(m_data.has_value());
}

void OtpDisplayWidget::setVisibleCode(bool visible)
{
    // An unchanged value ends here, so revealing twice does not set up a second watch.
    if (visible == m_visible) {
        return;
    }
    if (visible) {
        // The flag is set before start() because the watch's listener tests it.
        m_visible = true;
        start();
    } else {
        stop();
    }
    refresh();
}

// Takes one reading at once, so the code need not wait for the watch's first update. The same call
// finds out whether the secret can be used: on an OtpError the failure is recorded and no watch is
// set up.
void OtpDisplayWidget::start()
{
    m_failed = false;
    if (!m_data) {
        return;
    }
    const OtpData d = *m_data;
    try {
        apply(m_totp.currentUpdate(d.secret, d.digits, d.period, d.algorithm));
    } catch (const OtpError&) {
        m_failed = true;
        return;
    }
    // The watch is this widget's member: its timer, and with it the listener, go with the widget.
    m_watch = m_totp.watchCode(d.secret, d.digits, d.period, d.algorithm, [this](const OtpCodeUpdate& u) {
        // stop() clears the flag, so an update that came after hiding would not put a code back
        // into m_code.
        if (m_visible) {
            apply(u);
            refresh();
        }
    });
}

// Empties m_code as well as ending the watch, so code() returns an empty string while the widget
// is masked. The remaining time goes back to a full period.
void OtpDisplayWidget::stop()
{
    m_watch.reset();
    m_visible = false;
    m_code.clear();
    m_remaining = m_period;
}

void OtpDisplayWidget::apply(const OtpCodeUpdate& update)
{
    m_code = update.code;
    m_remaining = update.remainingSeconds;
    m_period = update.period;
}

QString OtpDisplayWidget::shownCode() const
{
    // The mask is tested before the failure, so an unusable secret shows its dashes only while
    // revealed.
    if (!m_visible) {
        return QString::fromUtf8(kHiddenCode);
    }
    if (m_failed) {
        return QStringLiteral("––– –––");
    }
    return groupOtpCode(m_code);
}

void OtpDisplayWidget::refresh()
{
    const AppLocalizations l10n = AppLocalizations::of(this);
    m_codeView->setText(shownCode());
    m_codeView->setToolTip(m_failed ? plainToolTip(l10n.text(l10n::key::invalidSecretKey)) : QString());
    // The ring and the copy button appear only with a code that is revealed and could be computed.
    m_ring->setVisible(m_visible && !m_failed);
    m_ring->setState(m_remaining, m_period);
    m_copy->setVisible(m_visible && !m_failed);
    setRevealState(m_toggle, !m_visible);
}

void OtpDisplayWidget::copyCode()
{
    // m_clipboard is a QPointer, so it is null here also when the guard has been destroyed before
    // this widget.
    if (m_code.isEmpty() || !m_visible || !m_clipboard) {
        return;
    }
    const QString name = m_item ? m_item->displayName() : QStringLiteral("OTP");
    // The clipboard gets the bare digits, such as 123456; the grouped form 123 456 is only for the
    // notice.
    m_tasks.start(m_clipboard->copy(m_code), "copy code");
    const AppLocalizations l10n = AppLocalizations::of(this);
    auto* content = new ItemSnackbarContent(
        copyNotice(l10n, l10n.format(l10n::key::copiedToClipboard, name), m_clipboard.data()),
        QStringLiteral("security"), name, m_label, groupOtpCode(m_code));
    AppSnackBar::showCustom(content, this, std::nullopt, 2000);
}

void OtpDisplayWidget::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    relayout();
}

// Chooses the layout directions anew on each resize. The compact form puts the controls under the
// code when told to or when narrower than 200 px; the full form puts the label beside the code
// from 600 px on.
void OtpDisplayWidget::relayout()
{
    if (m_compact) {
        const bool under = m_vertical || width() < 200;
        m_codeRow->setDirection(under ? QBoxLayout::TopToBottom : QBoxLayout::LeftToRight);
        // An empty alignment undoes the centring left by an earlier stacked layout, and the widget
        // fills its cell again.
        m_codeRow->setAlignment(m_codeView, under ? Qt::AlignHCenter : Qt::Alignment());
        m_codeRow->setAlignment(m_controls, under ? Qt::AlignHCenter : Qt::Alignment());
        return;
    }
    const bool wide = width() >= 600;
    m_outer->setDirection(wide ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom);
    m_labelView->setFixedWidth(wide ? 160 : QWIDGETSIZE_MAX);
    // setFixedWidth() sets the minimum as well as the maximum, so the narrow case has just raised
    // both to QWIDGETSIZE_MAX. Putting the minimum back to 0 lets the layout size the label again.
    if (!wide) {
        m_labelView->setMinimumWidth(0);
    }
}

} // namespace quorvan
