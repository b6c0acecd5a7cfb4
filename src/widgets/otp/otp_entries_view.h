#pragma once

#include "viewmodels/otp_view_model.h"

#include <QAbstractScrollArea>
#include <QHash>
#include <QList>
#include <QPointer>

#include <functional>

namespace quorvan {

// A card or row of one OTP entry that opens its item when clicked outside the code's own controls.
class OtpEntryView : public QWidget {
  public:
    OtpEntryView(bool card, bool tinted, std::function<void()> onOpen);
    void setTinted(bool tinted);
    bool isTinted() const { return m_tinted; }

  protected:
    void mouseReleaseEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

  private:
    bool m_card;
    bool m_tinted;
    std::function<void()> m_onOpen;
};

// The OTP entries as a grid of cards or a list of rows. Only the rows in sight have widgets, so a
// vault with a thousand codes costs a screenful of widgets, and a search only places what shows.
// A widget stays with its entry (item, version and field) while it is kept, so a revealed code
// stays revealed across searches and scrolling.
class OtpEntriesView : public QAbstractScrollArea {
    Q_OBJECT
  public:
    using Factory = std::function<OtpEntryView*(const OtpEntry& entry, bool card)>;

    explicit OtpEntriesView(Factory factory, QWidget* parent = nullptr);

    void setEntries(const QList<OtpEntry>& entries, int columns, bool cards);
    int columns() const { return m_columns; }
    bool showsCards() const { return m_cards; }
    int entryCount() const { return int(m_entries.size()); }
    // Widgets that exist now (in sight or kept for a revealed code).
    int builtViews() const { return int(m_views.size()); }
    // The widget of the entry at a position when it is in sight, else null.
    OtpEntryView* viewAt(int position) const;
    // Scrolls so the entry at a position is in sight.
    void ensureVisible(int position);

  protected:
    void resizeEvent(QResizeEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;

  private:
    static QString keyOf(const OtpEntry& entry, bool card);
    int rowHeight();
    int spacing() const;
    QMargins margins() const;
    void updateScrollRange();
    void placeViews();
    void trimCache();

    Factory m_factory;
    QList<OtpEntry> m_entries;
    int m_columns = 1;
    bool m_cards = false;
    int m_tileHeight = 0;
    QHash<QString, QPointer<OtpEntryView>> m_views;
    QHash<int, QPointer<OtpEntryView>> m_placed;
};

} // namespace quorvan
