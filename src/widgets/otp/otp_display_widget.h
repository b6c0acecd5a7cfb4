#pragma once

#include "database/models/vault_item.h"
#include "foundation/runtime/task_scope.h"
#include "services/app/totp_service.h"

#include <QPointer>
#include <QWidget>

#include <memory>
#include <optional>

class QBoxLayout;
class QLabel;
class QToolButton;

namespace quorvan {

class ClipboardGuard;
class ThemedLabel;

// The countdown of a live code: remaining / period as a ring with the seconds inside.
class CountdownRing : public QWidget {
    Q_OBJECT
  public:
    explicit CountdownRing(int side, QWidget* parent = nullptr);
    void setState(int remaining, int period);
    int remaining() const { return m_remaining; }
    // The last five seconds are drawn in the error colour.
    bool isUrgent() const { return m_remaining <= 5; }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    int m_remaining = 30;
    int m_period = 30;
};

// "123 456", "1234 5678", any other length unchanged.
QString groupOtpCode(const QString& code);

// The live one-time code of an otp field: hidden until revealed, then recomputed every second
// with a countdown; copy goes through the clipboard guard. Takes no space when the stored text
// is not OTP parameters.
class OtpDisplayWidget : public QWidget {
    Q_OBJECT
  public:
    static constexpr const char* kHiddenCode = "••• •••";

    OtpDisplayWidget(const QString& otpData, std::optional<VaultItem> item, const QString& label,
                     bool compact, bool vertical, ClipboardGuard* clipboard, QWidget* parent = nullptr);
    ~OtpDisplayWidget() override;

    void setVisibleCode(bool visible);
    bool isCodeVisible() const { return m_visible; }
    bool hasData() const { return m_data.has_value(); }
    QString shownCode() const;
    const QString& code() const { return m_code; }
    int remainingSeconds() const { return m_remaining; }
    void copyCode();

    // Test seam: the code source (clock and timers); the application uses a TotpService on the system clock.
    void setTotpService(TotpService service);
    CountdownRing* ring() const { return m_ring; }

  protected:
    void resizeEvent(QResizeEvent* event) override;

  private:
    void parse(const QString& otpData);
    void start();
    void stop();
    void apply(const OtpCodeUpdate& update);
    void refresh();
    void relayout();

    QString m_otpData;
    std::optional<VaultItem> m_item;
    QString m_label;
    bool m_compact;
    bool m_vertical;
    QPointer<ClipboardGuard> m_clipboard;
    TotpService m_totp;
    std::optional<OtpData> m_data;
    bool m_visible = false;
    bool m_failed = false;
    QString m_code;
    int m_remaining = 30;
    int m_period = 30;
    std::unique_ptr<OtpCodeWatch> m_watch;

    QBoxLayout* m_outer = nullptr;
    QBoxLayout* m_codeRow = nullptr;
    ThemedLabel* m_labelView = nullptr;
    QLabel* m_codeView = nullptr;
    CountdownRing* m_ring = nullptr;
    QToolButton* m_toggle = nullptr;
    QToolButton* m_copy = nullptr;
    QWidget* m_controls = nullptr;
    TaskScope m_tasks{QStringLiteral("OtpDisplayWidget")};
};

} // namespace quorvan
