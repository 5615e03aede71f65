#pragma once

#include <filesystem>
#include <optional>

namespace vessaro::app {

// What start-up settles about this machine before the relay runs: the `curl` program that every
// send will run (an ERROR line when there is none); the data folder made or brought to 0700 and
// the files in it to 0600, since they hold leads' phone numbers; and the attachment folders that
// an earlier run which is gone left in `temp_parent` (absent: the system's temporary directory)
// removed, customers' pictures among them.
void prepare_host(std::optional<std::filesystem::path> temp_parent = std::nullopt);

}  // namespace vessaro::app
