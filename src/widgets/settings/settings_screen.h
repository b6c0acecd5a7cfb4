#pragma once

#include "foundation/runtime/task_scope.h"
#include "viewmodels/sign_in_services.h"
#include "widgets/kit/app_status.h"

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QHash>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>
#include <vector>

class QScrollArea;
class QVBoxLayout;

namespace quorvan {

class SearchField;
class SettingsViewModel;
class SettingsAccountFlows;

// What another part asks the settings screen to show: one tile alone (and run its action), or
// the full list with a search text.
struct SettingsRequest {
    std::optional<QString> tileId;
    std::optional<QString> label;
    bool run = false;
};

// The pending request for the settings screens of one window. The window's composition owns it
// and hands it to each settings screen it builds; it outlives them, so a request made while none
// is shown waits here for the next one, and another window's screens never see it.
class SettingsRequestHolder : public QObject {
    Q_OBJECT
  public:
    void publish(SettingsRequest request);
    std::optional<SettingsRequest> take();
    bool hasRequest() const { return m_request.has_value(); }

  Q_SIGNALS:
    void published();

  private:
    std::optional<SettingsRequest> m_request;
};

// What the settings screen reads and starts; every hook is optional (its tile then does nothing).
struct SettingsScreenServices {
    SettingsViewModel* settings = nullptr;
    SignInServices account;
    std::function<AutoBackupStatus()> backupStatus;
    QObject* backupNotifier = nullptr; // emits changed() when the backup status moves
    std::function<QCoro::Task<void>(QWidget*)> showBackups;
    std::function<QCoro::Task<void>(QWidget*)> exportVault;
    std::function<QCoro::Task<void>(QWidget*)> importData;
    std::function<QCoro::Task<void>(QWidget*)> reindexSearch;
    std::function<QCoro::Task<void>(QWidget*)> purgeDeletedData;
    std::function<QCoro::Task<void>(QWidget*)> databaseAnalytics;
    std::function<void(QWidget*)> checkForUpdates;
    // Runs an account action by key ("password", "recovery", "2fa", "delete", "clear").
    std::function<QCoro::Task<void>(QWidget*, QString key)> accountAction;
    // Announces the device again under its new name on the local network.
    std::function<QCoro::Task<void>()> refreshAdvertisedLabel;
    std::function<void(QString url)> openUrl;
    std::function<QString()> versionText;
};

// How many columns the sections take: three above 1200, two above 800, else two on a wide but
// short window (height below 480, width at least 640), else one.
int settingsColumnCount(int areaWidth, QSize window);
// Puts each section (by tile count, in order) into the lightest column so far (the leftmost of
// equal ones); a section weighs its tiles plus 2. Answers the section indices per column.
std::vector<std::vector<int>> distributeSettingsSections(const std::vector<int>& tileCounts, int columns);
// True when `word` contains the query, ignoring case; an empty query matches everything.
bool settingsSearchMatches(const QString& query, const QString& word);

// Every setting of the application in eight sections, filtered by a search text, in one to
// three columns by width. Other parts narrow it to one tile through the SettingsRequestHolder it is
// built with.
class SettingsScreen : public QWidget {
    Q_OBJECT
  public:
    SettingsScreen(SettingsScreenServices services, SettingsRequestHolder& requests, bool embedded,
                   std::function<void()> onShowEmailVerification = {}, QWidget* parent = nullptr);
    ~SettingsScreen() override;

    QString query() const { return m_query; }
    std::optional<QString> tileId() const { return m_tileId; }
    int columnCount() const { return m_columns; }
    // The section keys shown, per column, in order.
    std::vector<QStringList> shownSections() const { return m_shownSections; }
    // The object names of the tiles shown, in order.
    QStringList shownTiles() const;
    SearchField* searchField() const { return m_search; }
    void setQuery(const QString& query);
    void apply(const SettingsRequest& request);
    // Runs the action of a shown tile by id; false when the tile is not shown or has none.
    bool runTile(const QString& id);

    // The settings chosen from a list of options.
    enum class Choice {
        autoLock,
        clipboardClear,
        theme,
        font,
        scale,
        gridFields,
        borderStyle,
        taskView,
        eventAlert,
        language,
        dateFormat,
        timeZone,
        currency
    };
    // Lists the options of `setting` with its current value marked; a choice is applied, a
    // dismissal changes nothing.
    QCoro::Task<void> chooseSetting(Choice setting);
    // The dialogs of their own shape (public for the menu entries and tests).
    QCoro::Task<void> showColorPickerDialog();
    QCoro::Task<void> showBorderRadiusDialog();
    QCoro::Task<void> showEditTitleDialog();

  public Q_SLOTS:
    void scheduleRebuild();

  protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;
    void showEvent(QShowEvent* event) override;

  private:
    // The width the sections are laid out in, for the number of columns.
    int columnArea() const;
    struct Tile;
    struct Section;
    struct Facts;
    struct Row;
    struct SectionRows;
    struct Table;
    // Every section and row, in order; buildSections binds them to the running application.
    static const std::vector<SectionRows>& table();
    // Starts `make` under this screen's scope while the screen is still there.
    std::function<void()> starter(std::function<QCoro::Task<void>()> make, const char* what);
    struct Options;
    // The options of `setting`; none while what it sets is missing.
    std::optional<Options> optionsOf(Choice setting) const;
    // Options from values with their labels; `apply` sets the chosen value.
    template <typename T, typename Apply>
    static Options optionList(QString title, QList<std::pair<T, QString>> options, const T& current,
                              Apply apply);
    std::vector<Section> buildSections();
    void rebuild();
    void onRequest();
    QCoro::Task<void> loadAccountInfo();
    void start(QCoro::Task<void> task, const char* what);
    QWidget* tileView(const Tile& tile);
    QWidget* sectionView(const Section& section, bool card);

    SettingsScreenServices m_s;
    SettingsRequestHolder& m_requests;
    bool m_embedded;
    bool m_searchFocused = false;
    std::function<void()> m_onShowEmailVerification;
    QString m_query;
    std::optional<QString> m_tileId;
    QHash<QString, std::function<void()>> m_tileActions;
    QStringList m_shownTileIds;
    int m_columns = 1;
    std::vector<QStringList> m_shownSections;
    bool m_rebuildPending = false;

    // Account facts read in the background; the tiles show them once read.
    struct AccountInfo {
        std::optional<QString> email;
        bool hasRecoveryKey = false;
        std::optional<QDateTime> recoveryCreatedAt;
        std::optional<QString> passwordChangedAt;
    } m_info;

    SearchField* m_search = nullptr;
    QWidget* m_progress = nullptr;
    QScrollArea* m_scroll = nullptr;
    QWidget* m_body = nullptr;
    SettingsAccountFlows* m_flows = nullptr;
    TaskScope m_tasks{QStringLiteral("SettingsScreen")};
};

} // namespace quorvan
