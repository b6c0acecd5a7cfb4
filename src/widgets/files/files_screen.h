#pragma once

#include "foundation/runtime/task_scope.h"
#include "widgets/files/file_view_services.h"

#include <QList>
#include <QWidget>

#include <optional>

class QVBoxLayout;

namespace quorvan {

// "id:name:lastModified:available" of each file, joined with ",": equal signatures show
// the same rows.
QString filesSignature(const QList<VaultFile>& files);

// The full-window list of one item's attachments with a summary, per-file actions, add
// buttons and a bulk menu. Closing yields whether the item's files changed.
class FilesScreen : public QWidget {
    Q_OBJECT
  public:
    FilesScreen(FileViewServices services, QString itemId, std::optional<QString> title, bool readOnly,
                QWidget* parent = nullptr);

    static QCoro::Task<bool> open(const QWidget* context, FileViewServices services, QString itemId,
                                  std::optional<QString> title, bool readOnly);

    const QList<VaultFile>& files() const { return m_files; }
    bool isLoading() const { return m_loading; }
    bool changed() const { return m_changed; }
    int rebuildCount() const { return m_rebuilds; }
    // Whether a load, a refresh after a vault change or a file action is still under way (a refresh that
    // finds nothing new shows no other sign of having ended).
    bool hasRunningWork() const { return m_tasks.running() > 0; }

    QCoro::Task<void> load(bool silent = false);
    QCoro::Task<void> openFile(VaultFile file);
    QCoro::Task<void> rename(VaultFile file);
    QCoro::Task<void> remove(VaultFile file);
    QCoro::Task<void> removeAll();
    QCoro::Task<void> add(FileSource source);
    // Test seam: what opening a file does (the preview by default).
    std::function<QCoro::Task<bool>(const QWidget*, VaultFile, QList<VaultFile>)> openPreview;

  Q_SIGNALS:
    void reloaded();

  protected:
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void rebuild();
    QWidget* buildRow(const VaultFile& file);
    QWidget* buildSummary();

    FileViewServices m_s;
    QString m_itemId;
    std::optional<QString> m_title;
    bool m_readOnly;
    QList<VaultFile> m_files;
    bool m_loading = true;
    bool m_changed = false;
    bool m_lastWideShort = false;
    int m_rebuilds = 0;
    QVBoxLayout* m_column;
    TaskScope m_tasks{QStringLiteral("FilesScreen")};
};

} // namespace quorvan
