#pragma once

#include "widgets/fonts/text_style.h"
#include "widgets/sync/sync_peer_health.h"

#include <QCoro/QCoroTask>
#include <QFrame>
#include <QList>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>

class QPushButton;
class QVBoxLayout;

namespace quorvan {

class AppSwitch;

// The peer's icon in its health colour with a small status dot at its lower right edge.
class SyncStatusBadge : public QWidget {
    Q_OBJECT
  public:
    SyncStatusBadge(const QString& icon, SyncPeerHealth health, QWidget* parent = nullptr);
    SyncPeerHealth health() const { return m_health; }
    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QString m_icon;
    SyncPeerHealth m_health;
};

// What a peer summary shows.
struct SyncPeerSummaryData {
    QString icon;
    QString title;
    QString statusLine;
    SyncPeerHealth health = SyncPeerHealth::offline;
    std::optional<QString> subtitle;
    QString shortCode;
    std::optional<QString> appVersion;
    std::optional<TextRole> titleStyle; // none: large body text
    bool rowForm = false;

    // The same summary in row form (status cut to two lines, version only when wide enough).
    SyncPeerSummaryData asRow() const
    {
        SyncPeerSummaryData copy = *this;
        copy.rowForm = true;
        return copy;
    }
};

// The status badge beside the title, subtitle, short code, version and status line of one peer.
class SyncPeerSummary : public QWidget {
    Q_OBJECT
  public:
    explicit SyncPeerSummary(SyncPeerSummaryData data, QWidget* parent = nullptr);
    const SyncPeerSummaryData& data() const { return m_data; }

  protected:
    void resizeEvent(QResizeEvent* event) override;

  private:
    SyncPeerSummaryData m_data;
    QWidget* m_version = nullptr;
};

// The error band that asks for a re-pairing; its button shows only with an action.
class RePairBanner : public QFrame {
    Q_OBJECT
  public:
    RePairBanner(const QString& message, const QString& buttonLabel, std::function<void()> action,
                 QWidget* parent = nullptr);
    QPushButton* button() const { return m_button; }

  private:
    QPushButton* m_button = nullptr;
};

struct RePairBannerData {
    QString message;
    QString buttonLabel;
    std::function<void()> action;
};

// A card for one peer: the summary, a sync button or progress ring, a chevron, and the banner.
class SyncPeerTile : public QFrame {
    Q_OBJECT
  public:
    SyncPeerTile(const SyncPeerSummaryData& summary, bool syncing, std::function<void()> syncAction,
                 std::function<void()> tapAction, std::optional<RePairBannerData> banner = std::nullopt,
                 QWidget* parent = nullptr);

    SyncPeerSummary* summary() const { return m_summary; }
    QWidget* syncButton() const { return m_syncButton; }
    QWidget* progress() const { return m_progress; }
    RePairBanner* banner() const { return m_banner; }

  protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

  private:
    std::function<void()> m_tap;
    SyncPeerSummary* m_summary = nullptr;
    QWidget* m_syncButton = nullptr;
    QWidget* m_progress = nullptr;
    RePairBanner* m_banner = nullptr;
};

// The tile of one paired own device; needs re-pairing when its last failure says so.
class SyncDeviceTile : public SyncPeerTile {
    Q_OBJECT
  public:
    SyncDeviceTile(const db::AllowedDevice& device, bool online, bool syncing,
                   const std::optional<QString>& appVersion, bool needsRePair,
                   std::function<void()> syncAction, std::function<void()> rePairAction,
                   std::function<void()> tapAction, QWidget* parent = nullptr);

    static SyncPeerSummaryData summaryOf(const db::AllowedDevice& device, bool online,
                                         const std::optional<QString>& appVersion, bool needsRePair);
};

// One list section: a header with the title, the count and an action; the tiles, the first five
// of seven or more until expanded; the empty text without tiles.
class SyncPeerSection : public QWidget {
    Q_OBJECT
  public:
    SyncPeerSection(const QString& title, const QString& actionIcon, const QString& actionLabel,
                    std::function<void()> action, const QList<QWidget*>& tiles, const QString& emptyText,
                    bool expanded, std::function<void(bool)> onExpansionChanged, QWidget* parent = nullptr);

    QWidget* header() const { return m_header; }
    // Keeps the header at the top of the visible part while the rows scroll under it: `scrolledPast`
    // is how far the section's top lies above the top of the visible area (0 or less: not at all).
    void pinHeader(int scrolledPast);
    // Whether rows lie under the pinned header.
    bool headerOverlapsContent() const;
    QPushButton* actionButton() const { return m_action; }
    QPushButton* toggleButton() const { return m_toggle; }
    int shownTileCount() const { return m_shown; }

  private:
    QWidget* m_header = nullptr;
    QPushButton* m_action = nullptr;
    QPushButton* m_toggle = nullptr;
    int m_shown = 0;
};

// A row of a peer sheet; enabled exactly when it has a tap action or a switch.
class SyncPeerSheetAction : public QFrame {
    Q_OBJECT
  public:
    SyncPeerSheetAction(const QString& icon, const QString& title, const QString& subtitle,
                        std::function<void()> onTap, bool destructive = false,
                        AppSwitch* trailingSwitch = nullptr, QWidget* parent = nullptr);
    QString title() const { return m_title; }
    AppSwitch* trailingSwitch() const { return m_switch; }
    void trigger();

  protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

  private:
    QString m_title;
    std::function<void()> m_onTap;
    AppSwitch* m_switch;
};

// A bottom sheet of actions for one peer: the header, a divider, the actions.
class SyncPeerSheet : public QWidget {
    Q_OBJECT
  public:
    explicit SyncPeerSheet(QWidget* parent = nullptr);
    // Replaces the content (a sheet rebuilt from live state); an empty sheet without a header.
    void setContent(QWidget* header, const QList<QWidget*>& actions);
    QList<SyncPeerSheetAction*> actions() const;

    // Opens the sheet built by the builder as a modal bottom sheet, at most 560 pixels wide.
    static QCoro::Task<void> show(const QWidget* context, SyncPeerSheet* sheet);

  private:
    QVBoxLayout* m_column;
    QWidget* m_body = nullptr;
};

// Who is on the other side of a pairing: e-mail, vault title, device name and short code.
class PairingPeerIdentity : public QWidget {
    Q_OBJECT
  public:
    PairingPeerIdentity(const QString& deviceId, const QString& deviceName,
                        const std::optional<QString>& email, const std::optional<QString>& vaultTitle,
                        QWidget* parent = nullptr);
};

// A horizontal rule between sheet actions.
QWidget* syncDivider();

} // namespace quorvan
