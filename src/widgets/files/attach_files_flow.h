#pragma once

#include "widgets/files/file_view_services.h"

#include <QList>
#include <QStringList>

#include <QCoro/QCoroTask>

#include <functional>
#include <optional>

class QWidget;

namespace quorvan {

// The home screen's attach flow: pick files first, then put them into a new item (through the
// editor) or into an existing one.
class AttachFilesFlow {
  public:
    static QCoro::Task<void> start(const QWidget* context, FileViewServices services,
                                   std::function<void(QString itemId)> onAttached,
                                   std::function<QCoro::Task<void>(QList<PickedFile>)> onNewItem,
                                   std::optional<FileSource> source = std::nullopt);
    // The sources without the camera; asks only when there is more than one.
    static QCoro::Task<std::optional<FileSource>> chooseSource(const QWidget* context);
    // True when the picked files were taken over (attached, or handed to the new item).
    static QCoro::Task<bool> deliver(const QWidget* context, FileViewServices services,
                                     std::function<void(QString itemId)> onAttached,
                                     std::function<QCoro::Task<void>(QList<PickedFile>)> onNewItem,
                                     QList<PickedFile> picked);
    // Items received with read access only; empty when the shares cannot be read.
    static QCoro::Task<QStringList> viewOnlyReceivedItemIds(FileViewServices services);
};

} // namespace quorvan
