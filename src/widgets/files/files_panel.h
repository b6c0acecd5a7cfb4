#pragma once

#include "foundation/runtime/task_scope.h"
#include "widgets/files/file_view_services.h"

#include <QByteArray>
#include <QImage>
#include <QList>
#include <QWidget>

#include <functional>
#include <optional>

class QScrollArea;
class QToolButton;

namespace quorvan {

// The square thumbnail of one attachment, with its name below when asked. Loads the stored
// thumbnail through the file cache; shows a kind icon while there is none.
class FileThumbTile : public QWidget {
    Q_OBJECT
  public:
    FileThumbTile(FileViewServices services, VaultFile file, std::function<void(const VaultFile&)> onTap,
                  int size, bool showName, QWidget* parent = nullptr);

    const VaultFile& file() const { return m_file; }
    bool hasThumbnail() const { return !m_thumb.isNull(); }
    bool isLoadingThumbnail() const { return m_loading; }
    // Where the name under the picture is drawn (empty without one), and in which font.
    QRect nameRect() const;
    static QFont nameFont();
    // How tall a tile of `size` is, with the name line under it or without.
    static int heightFor(int size, bool showName);

  Q_SIGNALS:
    void thumbnailLoaded();

  protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

  private:
    QCoro::Task<void> loadThumb();

    FileViewServices m_s;
    VaultFile m_file;
    std::function<void(const VaultFile&)> m_onTap;
    int m_size;
    bool m_showName;
    QImage m_thumb;
    bool m_loading = false;
    TaskScope m_tasks{QStringLiteral("FileThumbTile")};
};

// The paper-clip badge with the number of files (nothing below one).
class FileCountIndicator : public QWidget {
    Q_OBJECT
  public:
    FileCountIndicator(int count, int size, QWidget* parent = nullptr);
    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    int m_count;
    int m_size;
};

// The collapsible files section of an item's read view: header with count, add buttons and
// toggle; a strip of thumbnails that scrolls sideways and offers "See all" when it overflows.
class FilesPanel : public QWidget {
    Q_OBJECT
  public:
    static constexpr int kTile = 64;
    static constexpr int kInset = 18;

    FilesPanel(FileViewServices services, QList<VaultFile> files,
               std::function<void(const VaultFile&)> onOpen, std::function<void(FileSource)> onAdd,
               std::function<void()> onSeeAll, bool focused, QWidget* parent = nullptr);

    static bool expanded();
    static void setExpanded(bool expanded);
    // Whether n tiles overflow a strip of the given width.
    static bool overflows(int count, int width);
    bool isOverflowing() const;
    QScrollArea* strip() const { return m_strip; }
    QList<FileThumbTile*> tiles() const;

  protected:
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void toggle();
    void layoutStrip();

    FileViewServices m_s;
    QList<VaultFile> m_files;
    std::function<void()> m_onSeeAll;
    QWidget* m_stripHost = nullptr;
    QWidget* m_seeAll = nullptr;
    QScrollArea* m_strip = nullptr;
    QToolButton* m_toggle = nullptr;
};

} // namespace quorvan
