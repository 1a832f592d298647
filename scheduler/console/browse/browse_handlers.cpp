/*
 * Binds each request name of the browsing family to the function that answers it, in one constant
 * table that browseHandlers() hands out whole. The work itself is done in the bound functions,
 * each taking the ConsoleCall.
 */
#include "scheduler/console/browse/browse_handlers.h"

#include "scheduler/console/browse/browse_rows.h"

namespace vorn::console {

namespace {

using namespace browse;

// Names differ in case and style, so a row's text has to stay exactly as written.
constexpr ConsoleHandlerEntry kBrowseRows[] = {
    {"selection_test", selectionTest},
    {"file_tree_data", fileTreeData},
    {"json_restore_computers", restoreComputers},
    {"json_restore_tree", restoreTree},
    {"json_loadtreeViewSelections_vss", loadTreeViewSelectionsVss},
    {"json_loadtreeViewSelections", loadTreeViewSelections},
    {"json_restore_folders", restoreFolders},
    {"json_restore_search", restoreSearch},
    {"restore_files_folders", restoreFilesFolders},
    {"json_restore_files", restoreFiles},
    {"RestoreRefresh_Click", restoreRefresh},
    {"folder_tree_data", folderTreeData},
    {"json_change_selection", changeSelection},
    {"selection_tree_data", selectionTreeData},
    {"json_selections", jsonSelections},
    {"create_folder", createFolder},
    {"save_sel", saveSel},
    {"selections_text", selectionsText},
    {"generateSelections", generateSelections},
    {"refresh_vss", refreshVss},
};

}  // namespace

// The array has static storage, so a set that only refers to it remains valid.
ConsoleHandlerSet browseHandlers() { return kBrowseRows; }

}  // namespace vorn::console
