// The operator console, served when SKIFF_CONSOLE=on: GET /_console is one
// self-contained page that lists the strategies, runs the chosen one with the
// query parameters and JSON body typed in and shows its output as the run
// streams it, and with run records on, the recent runs, each to replay, follow
// or cancel; GET /_console/strategies is the list as JSON. With tokens
// configured the list, which reveals names, needs one as a run does; the page
// itself holds nothing secret and is served to anyone, since a browser cannot
// send a bearer token when it opens a page.
//
//   app::add_console_routes(dir, control.access, &control.strategy_settings, records_on);
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace app {

class Access;
class StrategySettingsTable;

// The names of the executable regular files of `dir` (symbolic links
// followed), sorted bytewise. Names that are not UTF-8 are left out: JSON
// cannot carry them. Throws errors::IOError when `dir` cannot be read.
std::vector<std::string> list_strategies(const std::string& dir);

// The console page, its style, script and logo in place.
const std::string& console_page();

// The Content-Security-Policy sent with the page: nothing runs or styles it
// but its own inline script and style, named by their hashes; it talks only
// to its own origin.
const std::string& console_policy();

// Registers GET (and so HEAD) /_console and /_console/strategies. `access`
// must outlive the server, and so must `settings` when given: the settings of
// single strategies as they are swapped in, whose descriptions the list
// carries in "descriptions" (name -> text, present when any is). With
// `records` the list says `"runs": true`, so that the page offers the /runs
// routes without probing for them.
void add_console_routes(std::string strategies_dir, const Access& access,
                        const std::shared_ptr<const StrategySettingsTable>* settings = nullptr,
                        bool records = false);

}  // namespace app
