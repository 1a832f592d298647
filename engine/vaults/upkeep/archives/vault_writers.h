// Which catalogues write a vault. Each program folder keeps a random mark
// of its own (made afresh when the folder is found at another place: a copy
// of the folder on another computer or path is another catalogue), and
// writes it into the vault's meta folder, beside its database copy, with a
// new stamp at each archive of the catalogue. A run that finds there a mark
// of another catalogue, written since its own last one, knows that a second
// catalogue (a copy of this program folder) backs up to the same vault: its
// blocks are unknown to this catalogue, so nothing in that vault may be
// deleted as unused. The program folder keeps that finding until it is
// cleared by hand.
#pragma once
#include <string>

#include "engine/foundation/config/settings.h"

namespace vorn {

// May another catalogue hold blocks in the slot's vault? Reads the vault's
// mark once per run (a Warning names the other catalogue when it is new),
// and is true while this program folder keeps a finding for the slot, or
// when the vault's mark cannot be read (nothing can then be proven).
[[nodiscard]] bool vaultSharedWithAnotherCatalogue(Settings& settings, int slot);

// Says at the level why nothing is deleted from the slot's vault by what
// (the clean-up, retention), and how the finding is cleared.
void reportSharedVault(const Settings& settings, int slot, const char* what, int level);

// Checks the slot's vault (as vaultSharedWithAnotherCatalogue) and writes
// this catalogue's mark there with a new stamp. A failure is logged at
// Debug and never fails the run: the next archive writes it again.
void markVaultWriter(Settings& settings, int slot);

}  // namespace vorn
