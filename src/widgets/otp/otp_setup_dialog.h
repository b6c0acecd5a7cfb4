#pragma once

#include "database/models/otp_data.h"
#include "widgets/kit/house_dialogs.h"

#include <QCoro/QCoroTask>

#include <functional>
#include <optional>

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QStackedWidget;

namespace quorvan {

// Sets up the parameters of an otp field from a QR code image or by typing them.
class OtpSetupDialog : public HeaderDialog {
    Q_OBJECT
  public:
    static constexpr int kImageTab = 2;
    static constexpr int kManualTab = 0;
    // Asks for an image file; none when the user picked nothing.
    using ImagePicker = std::function<std::optional<QString>(QWidget* parent)>;

    explicit OtpSetupDialog(std::optional<OtpData> initialData, ImagePicker picker = {},
                            QWidget* parent = nullptr);

    // Completes with the chosen parameters, or none when closed without a result.
    static QCoro::Task<std::optional<OtpData>> show(const QWidget* context,
                                                    std::optional<OtpData> initialData = std::nullopt,
                                                    bool startScanning = false);

    int selectedTab() const { return m_tab; }
    void selectTab(int tab);
    std::optional<QString> errorMessage() const { return m_error; }
    // The image step: file bytes to parameters (closes the dialog on success).
    void useImageBytes(const QByteArray& bytes);
    void pickImage();
    // The manual step (closes the dialog on success).
    void saveManual();
    QLineEdit* secretField() const { return m_secret; }
    QLineEdit* issuerField() const { return m_issuer; }
    QLineEdit* accountField() const { return m_account; }
    void setDigits(int digits);
    void setPeriod(int period);
    int digits() const { return m_digits; }
    int period() const { return m_period; }
    QString algorithm() const { return m_algorithm; }

  Q_SIGNALS:
    void finishedWith(const OtpData& data);

  protected:
    // The segments drop their labels below 400 px and take them back above.
    void resizeEvent(QResizeEvent* event) override;

  private:
    void setError(std::optional<QString> message);
    void finish(const OtpData& data);
    void refresh();

    ImagePicker m_picker;
    int m_tab = kImageTab;
    int m_digits = 6;
    int m_period = 30;
    QString m_algorithm = QStringLiteral("SHA1");
    std::optional<QString> m_error;
    QPushButton* m_imageSegment = nullptr;
    QPushButton* m_manualSegment = nullptr;
    QWidget* m_errorBanner = nullptr;
    QLabel* m_errorText = nullptr;
    QStackedWidget* m_tabs = nullptr;
    QLineEdit* m_secret = nullptr;
    QLineEdit* m_issuer = nullptr;
    QLineEdit* m_account = nullptr;
    QPushButton* m_save = nullptr;
    QList<QPushButton*> m_digitButtons;
    QList<QPushButton*> m_periodButtons;
    QComboBox* m_algorithmBox = nullptr;
};

} // namespace quorvan
