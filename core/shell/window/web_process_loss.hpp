// A dead web process: the window's page is loaded again, and what the lost page
// asked for is dropped.
#pragma once

namespace tess {

struct ShellWindowRecord;

// From now on, shows the record's page again whenever its web process ends.
void reload_when_the_web_process_ends(ShellWindowRecord* record);

}  // namespace tess
