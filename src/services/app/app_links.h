#pragma once

#include <QString>

namespace quorvan {

// Addresses the application names to people, and where it looks for updates. The update
// feed can be moved with a setting (setting::updateFeedUrl).
namespace app_links {
inline constexpr const char* kDefaultUpdateFeed = "https://updates.quorvan.app/updater/config-prod.json";
inline constexpr const char* kWebsite = "https://quorvan.app";
inline constexpr const char* kWebsiteDisplay = "quorvan.app";
inline constexpr const char* kDocs = "https://docs.quorvan.app";
inline constexpr const char* kDocsDisplay = "docs.quorvan.app";
inline constexpr const char* kVideos = "https://www.youtube.com/@quorvan";
inline constexpr const char* kVideosDisplay = "youtube.com/@quorvan";
inline constexpr const char* kSupportEmail = "support@quorvan.app";
} // namespace app_links

} // namespace quorvan
