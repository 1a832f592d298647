// The handlers of the browsing family, one per request row; browseHandlers()
// names them by their rows.
#pragma once
#include "scheduler/console/common/console_call.h"

namespace vorn::console::browse {

// The live file system.
bool fileTreeData(ConsoleCall& call);
bool folderTreeData(ConsoleCall& call);
bool selectionTreeData(ConsoleCall& call);
bool createFolder(ConsoleCall& call);

// The restore catalogues and the restore start.
bool restoreComputers(ConsoleCall& call);
bool restoreRefresh(ConsoleCall& call);
bool restoreTree(ConsoleCall& call);
bool restoreFolders(ConsoleCall& call);
bool restoreFiles(ConsoleCall& call);
bool restoreSearch(ConsoleCall& call);
bool restoreFilesFolders(ConsoleCall& call);

// The selections as a whole and the selection trees.
bool generateSelections(ConsoleCall& call);
// A text saved as the whole file once the engine's check takes every line;
// a refused one writes nothing and its failReply names the problems.
bool saveSel(ConsoleCall& call);
// The file's text: {"text": ..., "exists": ...}; false when it is not text.
bool selectionsText(ConsoleCall& call);
bool jsonSelections(ConsoleCall& call);
bool selectionTest(ConsoleCall& call);
bool loadTreeViewSelections(ConsoleCall& call);
bool loadTreeViewSelectionsVss(ConsoleCall& call);
// The engine's probe of the snapshot writers run again, so vss.db lists
// them as they are now; false when the engine could not be run.
bool refreshVss(ConsoleCall& call);
bool changeSelection(ConsoleCall& call);

}  // namespace vorn::console::browse
