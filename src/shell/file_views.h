#pragma once

#include "widgets/files/file_view_services.h"

namespace quorvan {

class ServiceRegistry;

// The attachment views' services from the registry: store, cache, dialogs, the desktop
// opener and share hand-off, the data key of the moment and local sync.
FileViewServices fileViewServicesFrom(ServiceRegistry& registry);

// The desktop's share hand-off: shows the folder holding the plain copies, or starts an e-mail
// with the text when there are no files.
bool shareOnDesktop(const ShareRequest& request);

} // namespace quorvan
