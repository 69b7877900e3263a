#pragma once
// The three files of a start, from one server's options and the event of the
// preset being started.

#include "games/assettocorsaevo/config/config.h"
#include "games/assettocorsaevo/data/balance_of_performance.h"
#include "games/assettocorsaevo/data/event.h"
#include "games/assettocorsaevo/data/server_options.h"

namespace orvalo::assettocorsaevo::data {

struct MergedConfig {
  config::ServerConfig ServerConfig;  // server_config.json
  config::EventConfig EventConfig;    // season_definition.json
  config::EntryList EntryList;        // entry_list.json
};

// Changes both records it is given, as the files need them: the options take the
// event's cycle, cars and tuning type, its player maximum and password override;
// the event loses the durations of disabled sessions; the cars take the
// balance-of-performance preset's values (bop may be null). Returns copies of
// the options' server config, the event's config and a new entry list.
MergedConfig MergeServerConfigWithEvent(Event& event, ServerOptions& options, const BalanceOfPerformancePreset* bop);

}  // namespace orvalo::assettocorsaevo::data
