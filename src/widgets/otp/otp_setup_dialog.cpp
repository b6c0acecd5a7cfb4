/*
 * Builds a dialog that yields one-time-code parameters, either from a QR image or from typed
 * fields, and passes them to the caller as a result string. pickImage() reads a file for
 * useImageBytes(), which decodes and parses it, while saveManual() checks the typed secret; both
 * paths end in finish(). A failure on either path goes to setError() and leaves the dialog open.
 * Tab, digits, period and error are held in members, and refresh() copies them onto the widgets,
 * so the setters end by calling it. show() opens the dialog and turns the result string back into
 * OtpData.
 */
#include "widgets/otp/otp_setup_dialog.h"

#include "database/models/item_payload.h"
#include "foundation/l10n/app_localizations.h"
#include "foundation/l10n/l10n_keys.h"
#include "foundation/utils/json_input.h"
#include "services/app/totp_service.h"
#include "widgets/kit/navigation.h"
#include "widgets/kit/qt_file_dialogs.h"
#include "widgets/kit/themed_label.h"
#include "widgets/kit/wheel_guard.h"
#include "widgets/otp/qr_image_decoder.h"
#include "widgets/theme/app_theme.h"
#include "widgets/theme/icons.h"
#include "widgets/theme/theme_manager.h"

#include <QButtonGroup>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QResizeEvent>
#include <QSpacerItem>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

namespace quorvan {

namespace {

// Set-up images are screenshots and photos; anything larger is not one.
constexpr qint64 kMaxImageBytes = 32 * 1024 * 1024;

// A key already set up is edited, not added.
QWidget* titleRow(bool editing)
{
    // Runs while the arguments of the base constructor are evaluated, before the dialog exists, so
    // the texts are looked up through the row itself.
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* icon = new IconLabel(QStringLiteral("security"), 24);
    icon->setColorRule([](const AppTheme& t) { return t.scheme.onPrimary; });
    layout->addWidget(icon);
    auto* title = new ThemedLabel(
        AppLocalizations::of(row).text(editing ? l10n::key::edit : l10n::key::add), TextRole::titleLarge,
        [](const AppTheme& t) { return t.scheme.onPrimary; }, 700);
    title->setObjectName(QStringLiteral("otpSetupTitle"));
    layout->addWidget(title, 1);
    return row;
}

// The button is checkable but belongs to no group, so a click on the chosen segment unchecks it;
// refresh(), reached through selectTab(), sets both segments right again.
QPushButton* segment(const QString& icon, const QString& label)
{
    auto* b = new QPushButton(label);
    b->setCheckable(true);
    b->setProperty("variant", QStringLiteral("segment"));
    b->setIcon(materialIcon(icon, [](const AppTheme& t) { return t.scheme.onSurface; }));
    b->setCursor(Qt::PointingHandCursor);
    return b;
}

// Stacks label, input and helper text in `column` and returns the input for the caller to keep. An
// empty helper adds no label.
QLineEdit* field(QVBoxLayout* column, const QString& label, const QString& hint,
                 const QString& helper = QString())
{
    column->addWidget(new ThemedLabel(label, TextRole::labelLarge));
    auto* edit = new QLineEdit;
    setFieldHint(edit, hint);
    column->addWidget(edit);
    if (!helper.isEmpty()) {
        auto* help = new ThemedLabel(helper, TextRole::bodySmall,
                                     [](const AppTheme& t) { return t.scheme.onSurfaceVariant; });
        column->addWidget(help);
    }
    return edit;
}

} // namespace

// The base receives an empty content widget; the real body is built here and appended to its
// layout near the end. Initial data is filled in once the widgets exist, and the closing refresh()
// brings the view in line with the members.
OtpSetupDialog::OtpSetupDialog(std::optional<OtpData> initialData, ImagePicker picker, QWidget* parent)
    : HeaderDialog(titleRow(initialData.has_value()), std::nullopt, new QWidget, QMargins(24, 16, 24, 8), {},
                   std::nullopt, parent),
      m_picker(std::move(picker))
{
    setObjectName(QStringLiteral("otpSetupDialog"));
    const AppLocalizations l10n = AppLocalizations::of(this);
    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(24, 0, 24, 8);
    column->setSpacing(12);

    auto* segments = new QHBoxLayout;
    m_imageSegment = segment(QStringLiteral("image"), l10n.text(l10n::key::uploadImage));
    m_imageSegment->setObjectName(QStringLiteral("imageTab"));
    m_manualSegment = segment(QStringLiteral("edit"), l10n.text(l10n::key::manual));
    m_manualSegment->setObjectName(QStringLiteral("manualTab"));
    connect(m_imageSegment, &QPushButton::clicked, this, [this] { selectTab(kImageTab); });
    connect(m_manualSegment, &QPushButton::clicked, this, [this] {
        // The manual page has to be the current one before its field can take the focus.
        selectTab(kManualTab);
        // Chosen to type the key in: the keys go to its field, not to the segment just pressed.
        m_secret->setFocus(Qt::OtherFocusReason);
    });
    segments->addWidget(m_imageSegment);
    segments->addWidget(m_manualSegment);
    column->addLayout(segments);
    // Both tabs ask for the same width, wide enough for the segments' labels where the window
    // has the room: the dialog keeps its size when the tab changes.
    column->addItem(new QSpacerItem(440, 0, QSizePolicy::Preferred, QSizePolicy::Fixed));

    m_errorBanner = new QWidget;
    m_errorBanner->setObjectName(QStringLiteral("otpSetupError"));
    // Without the fill the palette's Window colour would not be painted and the banner would show
    // no background.
    m_errorBanner->setAutoFillBackground(true);
    QPalette pal = m_errorBanner->palette();
    pal.setColor(QPalette::Window, currentTheme().scheme.errorContainer);
    m_errorBanner->setPalette(pal);
    auto* bannerRow = new QHBoxLayout(m_errorBanner);
    auto* errorIcon = new IconLabel(QStringLiteral("error"), 20);
    errorIcon->setColorRule([](const AppTheme& t) { return t.scheme.onErrorContainer; });
    bannerRow->addWidget(errorIcon);
    m_errorText = new ThemedLabel(QString(), TextRole::bodyMedium,
                                  [](const AppTheme& t) { return t.scheme.onErrorContainer; });
    m_errorText->setWordWrap(true);
    bannerRow->addWidget(m_errorText, 1);
    column->addWidget(m_errorBanner);

    m_tabs = new QStackedWidget;
    auto* manual = new QWidget;
    auto* manualColumn = new QVBoxLayout(manual);
    manualColumn->setContentsMargins(0, 0, 0, 0);
    m_secret = field(manualColumn, l10n.text(l10n::key::secretKey), l10n.text(l10n::key::secretKeyHint),
                     l10n.text(l10n::key::secretKeyHelper));
    m_secret->setObjectName(QStringLiteral("secretField"));
    m_issuer =
        field(manualColumn, l10n.text(l10n::key::labelServiceName), l10n.text(l10n::key::serviceNameHint));
    m_issuer->setObjectName(QStringLiteral("issuerField"));
    m_account = field(manualColumn, l10n.text(l10n::key::accountName), l10n.text(l10n::key::accountNameHint));
    m_account->setObjectName(QStringLiteral("accountField"));
    // The keyboard capitalises: typed letters show upper-case.
    connect(m_secret, &QLineEdit::textEdited, this, [this](const QString& text) {
        // setText() moves the cursor to the end, so its place is kept and put back; otherwise
        // typing in the middle of a key would jump. setText() emits textChanged but not
        // textEdited, so this handler does not call itself.
        const int cursor = m_secret->cursorPosition();
        m_secret->setText(text.toUpper());
        m_secret->setCursorPosition(cursor);
    });
    auto* advancedToggle = new QToolButton;
    advancedToggle->setObjectName(QStringLiteral("advancedOptionsToggle"));
    advancedToggle->setText(l10n.text(l10n::key::advancedOptions));
    advancedToggle->setCheckable(true);
    advancedToggle->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    advancedToggle->setArrowType(Qt::RightArrow);
    manualColumn->addWidget(advancedToggle);
    auto* advanced = new QWidget;
    // Hidden explicitly, so that it stays hidden when the dialog is shown and appears only through
    // the toggle.
    advanced->setVisible(false);
    auto* advancedColumn = new QVBoxLayout(advanced);
    advancedColumn->setContentsMargins(12, 0, 0, 0);
    // Adds one labelled row of exclusive buttons to the advanced options. The helper captures by
    // reference and is only called inside this constructor; the click handlers outlive it and
    // therefore copy what they need.
    auto choiceRow = [&](const QString& label, const QList<std::pair<QString, int>>& options,
                         QList<QPushButton*>& buttons, std::function<void(int)> onChoice) {
        auto* row = new QHBoxLayout;
        row->addWidget(new ThemedLabel(label, TextRole::bodyMedium), 1);
        auto* group = new QButtonGroup(advanced);
        for (const auto& [text, value] : options) {
            auto* b = new QPushButton(text);
            b->setCheckable(true);
            b->setProperty("variant", QStringLiteral("segment"));
            // refresh() reads this property back to find the button that matches the current
            // value.
            b->setProperty("choice", value);
            group->addButton(b);
            buttons << b;
            // A plain copy, because a structured binding cannot be captured by a lambda before
            // C++20.
            const int v = value;
            connect(b, &QPushButton::clicked, this, [onChoice, v] { onChoice(v); });
            row->addWidget(b);
        }
        advancedColumn->addLayout(row);
    };
    choiceRow(l10n.text(l10n::key::digits), {{QStringLiteral("6"), 6}, {QStringLiteral("8"), 8}},
              m_digitButtons, [this](int v) { setDigits(v); });
    choiceRow(l10n.text(l10n::key::period), {{QStringLiteral("30s"), 30}, {QStringLiteral("60s"), 60}},
              m_periodButtons, [this](int v) { setPeriod(v); });
    auto* algorithmRow = new QHBoxLayout;
    algorithmRow->addWidget(new ThemedLabel(l10n.text(l10n::key::algorithm), TextRole::bodyMedium), 1);
    m_algorithmBox = new QComboBox;
    leaveWheelToPage(m_algorithmBox);
    // Adding the first item selects it, so the box starts on SHA1, the same default that
    // m_algorithm holds. Change one and the other has to follow.
    m_algorithmBox->addItems({QStringLiteral("SHA1"), QStringLiteral("SHA256"), QStringLiteral("SHA512")});
    connect(m_algorithmBox, &QComboBox::currentTextChanged, this,
            [this](const QString& text) { m_algorithm = text; });
    algorithmRow->addWidget(m_algorithmBox);
    advancedColumn->addLayout(algorithmRow);
    manualColumn->addWidget(advanced);
    connect(advancedToggle, &QToolButton::toggled, advanced, [advanced, advancedToggle](bool on) {
        advanced->setVisible(on);
        advancedToggle->setArrowType(on ? Qt::DownArrow : Qt::RightArrow);
    });

    auto* image = new QWidget;
    auto* imageColumn = new QVBoxLayout(image);
    auto* bigIcon = new IconLabel(QStringLiteral("image"), 64);
    bigIcon->setColorRule([](const AppTheme& t) { return t.scheme.onSurfaceVariant; });
    imageColumn->addWidget(bigIcon, 0, Qt::AlignHCenter);
    auto* instruction = new ThemedLabel(l10n.text(l10n::key::selectQrImageInstruction), TextRole::bodyMedium);
    instruction->setAlignment(Qt::AlignCenter);
    instruction->setWordWrap(true);
    imageColumn->addWidget(instruction);
    auto* select = new QPushButton(l10n.text(l10n::key::selectImage));
    select->setObjectName(QStringLiteral("selectImage"));
    select->setIcon(
        materialIcon(QStringLiteral("file_upload"), [](const AppTheme& t) { return t.scheme.primary; }));
    connect(select, &QPushButton::clicked, this, [this] { pickImage(); });
    imageColumn->addWidget(select, 0, Qt::AlignHCenter);
    // kImageTab is 2 and is not a page index, so refresh() translates the tab into page 0 or 1. A
    // change of the page order has to be made there too.
    m_tabs->addWidget(manual); // index 0 = manual
    m_tabs->addWidget(image);  // index 1 = image
    column->addWidget(m_tabs);

    auto* actions = new QHBoxLayout;
    actions->addStretch(1);
    // The empty QVariant is the result of cancelling; show() takes a result that is not a string
    // as none.
    auto* cancel = dialogButton(l10n.text(l10n::key::cancel), QVariant(), ButtonTone::muted);
    cancel->setObjectName(QStringLiteral("cancelButton"));
    actions->addWidget(cancel);
    // Created after the other widgets that refresh() uses, because resizeEvent() takes a non-null
    // m_save as the sign that all of them exist.
    m_save = new QPushButton(l10n.text(l10n::key::save));
    m_save->setObjectName(QStringLiteral("saveButton"));
    m_save->setProperty("variant", "text");
    connect(m_save, &QPushButton::clicked, this, [this] { saveManual(); });
    // Enter in any of the typed fields saves, as the click does.
    for (QLineEdit* edit : {m_secret, m_issuer, m_account}) {
        connect(edit, &QLineEdit::returnPressed, this, [this] { saveManual(); });
    }
    actions->addWidget(m_save);
    column->addLayout(actions);
    layout()->addWidget(body);

    if (initialData) {
        // setText() does not emit textEdited, so a loaded secret appears as stored and is
        // upper-cased only by an edit or by saveManual().
        m_secret->setText(initialData->secret);
        m_issuer->setText(initialData->issuer.value_or(QString()));
        m_account->setText(initialData->accountName.value_or(QString()));
        // A loaded value need not be among the buttons: 7 digits checks neither 6 nor 8, and 7 is
        // kept and saved until a button is clicked.
        m_digits = initialData->digits;
        m_period = initialData->period;
        m_algorithm = initialData->algorithm;
        m_algorithmBox->setCurrentText(m_algorithm);
    }
    refresh();
}

// Serves the button clicks and outside callers alike; refresh() then checks the matching button.
void OtpSetupDialog::setDigits(int digits)
{
    m_digits = digits;
    refresh();
}

void OtpSetupDialog::setPeriod(int period)
{
    m_period = period;
    refresh();
}

// Drops the error as well, since a message about an image means nothing beside the typed fields,
// and the reverse.
void OtpSetupDialog::selectTab(int tab)
{
    m_tab = tab;
    m_error.reset();
    refresh();
}

// An empty optional hides the banner. A new message replaces the old one, so only the latest
// failure is shown.
void OtpSetupDialog::setError(std::optional<QString> message)
{
    m_error = std::move(message);
    refresh();
}

// Derives the visible state from the members and changes none of them, so it can be called at any
// time once the constructor has created the widgets.
void OtpSetupDialog::refresh()
{
    m_imageSegment->setChecked(m_tab == kImageTab);
    m_manualSegment->setChecked(m_tab == kManualTab);
    m_tabs->setCurrentIndex(m_tab == kImageTab ? 1 : 0);
    // The image tab needs no Save: a readable set-up code finishes the dialog by itself.
    m_save->setVisible(m_tab == kManualTab);
    m_errorBanner->setVisible(m_error.has_value());
    m_errorText->setText(m_error.value_or(QString()));
    // The group is exclusive and ignores unchecking its checked button; checking another one
    // releases it. Going from 6 to 8, the first pass leaves 6 checked and the second checks 8,
    // which clears 6.
    for (QPushButton* b : std::as_const(m_digitButtons)) {
        b->setChecked(b->property("choice").toInt() == m_digits);
    }
    for (QPushButton* b : std::as_const(m_periodButtons)) {
        b->setChecked(b->property("choice").toInt() == m_period);
    }
    // At 399 px the segments show icons only, at 400 px their labels return. A width of 0 counts
    // as not laid out yet and keeps the labels. Setting an unchanged text does nothing in Qt, so
    // the refresh on every resize settles.
    const bool compact = width() > 0 && width() < 400;
    m_imageSegment->setText(compact ? QString() : AppLocalizations::of(this).text(l10n::key::uploadImage));
    m_manualSegment->setText(compact ? QString() : AppLocalizations::of(this).text(l10n::key::manual));
}

void OtpSetupDialog::resizeEvent(QResizeEvent* event)
{
    HeaderDialog::resizeEvent(event);
    // A resize may arrive while the constructor is still running, when refresh() would follow null
    // pointers.
    if (m_save) {
        refresh();
    }
}

// Gets a path from the injected picker or, without one, from the system's file dialog, then loads
// the file for useImageBytes().
void OtpSetupDialog::pickImage()
{
    const std::optional<QString> path = m_picker ? m_picker(this) : [this]() -> std::optional<QString> {
        const QString chosen =
            QFileDialog::getOpenFileName(this, QString(), QtFileDialogs::documentsFolder(),
                                         QStringLiteral("Images (*.png *.jpg *.jpeg *.gif *.bmp *.webp)"));
        // QFileDialog returns an empty string when cancelled; that becomes none, and the dialog
        // stays as it was.
        return chosen.isEmpty() ? std::nullopt : std::optional(chosen);
    }();
    if (!path) {
        return;
    }
    const AppLocalizations l10n = AppLocalizations::of(this);
    QFile file(*path);
    if (!file.open(QIODevice::ReadOnly)) {
        setError(l10n.format(l10n::key::errorReadingImage, file.errorString()));
        return;
    }
    // Checked before readAll(), so an oversized file is never loaded into memory. Exactly 32 MiB
    // still passes. The limit applies to picked files only, not to bytes given straight to
    // useImageBytes().
    if (file.size() > kMaxImageBytes) {
        setError(l10n.text(l10n::key::noQrCodeFound));
        return;
    }
    useImageBytes(file.readAll());
}

// Two steps with separate messages: first the image must contain a QR code, then the code's text
// must parse as an otp URI. A code holding, say, a web address passes the first and fails the
// second.
void OtpSetupDialog::useImageBytes(const QByteArray& bytes)
{
    const AppLocalizations l10n = AppLocalizations::of(this);
    std::optional<QString> text;
    try {
        text = QrImageDecoder::decode(bytes);
    } catch (const QrImageError&) {
        // Bytes that are no image end up like an image without a code, so both give the same
        // message.
        text.reset();
    }
    if (!text) {
        setError(l10n.text(l10n::key::noQrCodeFound));
        return;
    }
    const auto data = TotpService::parseOtpUri(*text);
    if (!data) {
        setError(l10n.text(l10n::key::invalidQrCode));
        return;
    }
    finish(*data);
}

// Checks only the secret; issuer and account are optional, and the remaining values come from
// members that the advanced options keep current.
void OtpSetupDialog::saveManual()
{
    const AppLocalizations l10n = AppLocalizations::of(this);
    // Keys are often shown in groups, so "abcd efgh" is checked and stored as "ABCDEFGH". This
    // also covers text that was set without being typed.
    QString secret = m_secret->text().toUpper();
    secret.remove(QLatin1Char(' '));
    // Tested after the spaces are gone, so a field of spaces alone is reported as missing rather
    // than invalid.
    if (secret.isEmpty()) {
        setError(l10n.text(l10n::key::secretKeyRequired));
        return;
    }
    if (!TotpService::isValidSecret(secret)) {
        setError(l10n.text(l10n::key::invalidSecretKey));
        return;
    }
    OtpData data;
    data.secret = secret;
    // An empty field leaves the optional unset instead of storing an empty name.
    if (!m_issuer->text().isEmpty()) {
        data.issuer = m_issuer->text();
    }
    if (!m_account->text().isEmpty()) {
        data.accountName = m_account->text();
    }
    data.digits = m_digits;
    data.period = m_period;
    data.algorithm = m_algorithm;
    finish(data);
}

// The one way out with a result. The signal goes out first, while the dialog is still open;
// closeRoute() then hands over the serialized form that show() waits for, and nothing touches the
// dialog after that.
void OtpSetupDialog::finish(const OtpData& data)
{
    Q_EMIT finishedWith(data);
    closeRoute(this, data.toFieldValue());
}

// Suspends until the dialog's route closes, then rebuilds the parameters from the string that
// finish() passed to closeRoute().
QCoro::Task<std::optional<OtpData>> OtpSetupDialog::show(const QWidget* context,
                                                         std::optional<OtpData> initialData, bool)
{
    const RouteResult result = co_await showDialog(context, new OtpSetupDialog(std::move(initialData)));
    // Covers closing without any result as well as Cancel, whose empty QVariant is not a string.
    if (!result || result->typeId() != QMetaType::QString) {
        co_return std::nullopt;
    }
    const auto json = parseJsonInput<OrderedJson>(result->toString().toUtf8());
    // Text that did not parse as JSON counts as no result and must not reach fromJson().
    if (json.is_discarded()) {
        co_return std::nullopt;
    }
    co_return OtpData::fromJson(json);
}

} // namespace quorvan
