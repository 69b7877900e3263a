/*
 * Links game server runs to stored results through a start time kept per server. BeforeStart must
 * come before Results, which searches from that time until now, tags what it finds and reads each
 * result in full. The import path needs no recorded start, because its caller names the date and
 * type.
 */
#include "pkg/championships/results_bridge.h"

#include "orvalo/multiserver.h"

namespace orvalo::championships {

Status ResultsBridge::BeforeStart(const Context&, int server_id, const Championship&, const ChampionshipEvent&) {
  std::lock_guard l(mu_);
  starts_[server_id] = Time::Now();
  return Ok();
}

Expected<std::vector<results::SessionResult>> ResultsBridge::Results(const Context& ctx, int server_id,
                                                                    const Championship& c, const ChampionshipEvent&) {
  Time start;
  {
    // The start is copied out in this short scope so that the mutex is free again before the slow
    // database calls.
    std::lock_guard l(mu_);
    auto it = starts_.find(server_id);
    if (it == starts_.end()) return Unexpected(ErrServerNotFound);
    start = it->second;
  }
  auto files = db_->FindResultsCreatedInDateRange(ctx, server_id, start, Time::Now());
  if (!files) return Unexpected(files.error());
  std::vector<results::SessionResult> out;
  for (const results::File& f : *files) {
    // The tag is written before the result is read back. A later error returns at once, and
    // nothing here takes back tags already written.
    ORVALO_TRY(db_->AttachChampionshipIDToResultsID(ctx, f.IDx, c.ID));
    auto r = db_->FindSessionResultByDateAndSessionType(nullptr, ctx, server_id, f.Date, f.Type);
    if (!r) return Unexpected(r.error());
    out.push_back(std::move(*r));
  }
  if (out.empty()) return Unexpected(ErrNoNewResultFound);
  return out;
}

Expected<results::SessionResult> ResultsBridge::ImportResultsFileByDateAndSessionType(const Context& ctx,
                                                                                     int server_id,
                                                                                     const Championship& c,
                                                                                     const Time& date,
                                                                                     results::SessionType type) {
  auto r = db_->FindSessionResultByDateAndSessionType(nullptr, ctx, server_id, date, results::BaseType(type));
  if (!r) return Unexpected(r.error());
  ORVALO_TRY(db_->AttachChampionshipIDToResultsID(ctx, r->IDx, c.ID));
  // The result was read before it was tagged, so the returned copy is given the ID by hand.
  r->ChampionshipID = c.ID.String();
  return r;
}

Expected<std::vector<results::File>> ResultsBridge::ListAllResultFiles(const Context& ctx) {
  return db_->ListAllResults(ctx);
}

}  // namespace orvalo::championships
