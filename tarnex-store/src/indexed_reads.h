#pragma once

// Statements that run on every operator read and must stay bounded by what they touch, not by
// the size of the fleet or of the job history. Private to the store; its tests check their query
// plans through the src/ include path.

namespace tarnex_store::detail {

// Stale live agents become offline; ?1 the cut-off second, ?2 now. The (status, last_seen_at)
// index gives three range lookups, one per live status, so the update visits only the rows it
// changes.
inline constexpr const char* kMarkStaleAgentsOffline =
    "UPDATE agents SET status = 'offline', updated_at = ?2 "
    "WHERE status IN ('online', 'busy', 'degraded') AND last_seen_at IS NOT NULL "
    "AND last_seen_at < ?1";

// The newest ?1 jobs with their assignment counts. The page is chosen first, newest first along
// the creation index, and only its jobs' assignments are counted, each count from the (job,
// agent) index alone: the cost follows the page, not every job and assignment in the history.
inline constexpr const char* kJobSummaries =
    "SELECT j.id, j.status, j.risk, j.command_program, j.command_args_json, j.created_at, "
    "(SELECT COUNT(*) FROM task_assignments ta WHERE ta.job_id = j.id) AS target_count "
    "FROM (SELECT id, status, risk, command_program, command_args_json, created_at FROM jobs "
    "ORDER BY created_at DESC, id DESC LIMIT ?1) j ORDER BY j.created_at DESC, j.id DESC";

}  // namespace tarnex_store::detail
