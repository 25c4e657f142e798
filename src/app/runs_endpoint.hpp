// The routes of the run records, JSON unless said otherwise, all behind the
// bearer tokens when there are any:
//
//   GET    /runs                  {"runs": [...], "next": cursor|null}
//   GET    /runs/:id              the record
//   GET    /runs/:id/output       its stdout lines, or events that follow it
//   POST   /runs/:id/cancel       202 and the record; 409 once ended
//   DELETE /runs/:id              204; 409 while it runs
//
//   app::add_run_routes(keeper, control);
#pragma once

namespace app {

class RunControl;
class RunKeeper;

void add_run_routes(RunKeeper& keeper, RunControl& control);

}  // namespace app
