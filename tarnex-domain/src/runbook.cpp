#include <tarnex/domain/runbook.h>

#include <tarnex/base/text.h>

#include <array>
#include <utility>

#include "document_lines.h"
#include "runbook_builder.h"

namespace tarnex_domain::runbook {

RunbookParseError RunbookParseError::missing_field(std::string label) {
  return {Kind::MissingField, std::move(label)};
}
RunbookParseError RunbookParseError::unsupported_kind(std::string kind) {
  return {Kind::UnsupportedKind, std::move(kind)};
}
RunbookParseError RunbookParseError::unknown_top_level_field(std::string key) {
  return {Kind::UnknownTopLevelField, std::move(key)};
}
RunbookParseError RunbookParseError::unsupported_task(std::string kind) {
  return {Kind::UnsupportedTask, std::move(kind)};
}
RunbookParseError RunbookParseError::unsupported_package_state(std::string state) {
  return {Kind::UnsupportedPackageState, std::move(state)};
}
RunbookParseError RunbookParseError::unsupported_service_state(std::string state) {
  return {Kind::UnsupportedServiceState, std::move(state)};
}
RunbookParseError RunbookParseError::invalid_selector(std::string selector_message) {
  return {Kind::InvalidSelector, std::move(selector_message)};
}
RunbookParseError RunbookParseError::invalid_yaml(std::string reason) {
  return {Kind::InvalidYaml, std::move(reason)};
}
RunbookParseError RunbookParseError::unsafe_file_destination(std::string dest) {
  return {Kind::UnsafeFileDestination, std::move(dest)};
}

std::string RunbookParseError::message() const {
  switch (kind_) {
    case Kind::MissingField:
      return "runbook missing required field: " + detail_;
    case Kind::UnsupportedKind:
      return "unsupported runbook kind: " + detail_;
    case Kind::UnknownTopLevelField:
      return "unknown runbook top-level field: " + detail_;
    case Kind::UnsupportedTask:
      return "unsupported runbook task: " + detail_;
    case Kind::UnsupportedPackageState:
      return "unsupported package state: " + detail_;
    case Kind::UnsupportedServiceState:
      return "unsupported service state: " + detail_;
    case Kind::InvalidSelector:
      return "invalid runbook selector: " + detail_;
    case Kind::InvalidYaml:
      return "invalid runbook yaml: " + detail_;
    case Kind::UnsafeFileDestination:
      return "unsafe file destination: " + detail_;
  }
  return {};
}

const std::string& RunbookTask::id() const {
  return std::visit([](const auto& task) -> const std::string& { return task.id; }, value_);
}

std::string_view RunbookTask::kind_str() const {
  switch (value_.index()) {
    case 0:
      return "file.copy";
    case 1:
      return "package";
    default:
      return "service";
  }
}

tarnex::Result<std::string, RunbookParseError> required_field(const Params& params,
                                                              std::string_view key,
                                                              std::string_view label) {
  auto found = params.find(std::string(key));
  if (found == params.end() || tarnex_base::text::is_blank(found->second)) {
    return tarnex::Err(RunbookParseError::missing_field(std::string(label)));
  }
  return found->second;
}

namespace {

// An absolute path that is not the root and cannot climb out through "..".
bool is_safe_destination(std::string_view dest) {
  return dest.starts_with('/') && dest != "/" && dest.find("/../") == std::string_view::npos &&
         !dest.ends_with("/..");
}

tarnex::Result<RunbookTask, RunbookParseError> build_package(const TaskBuilder& b) {
  std::string name = TARNEX_TRY(required_field(b.params, "name", "package.name"));
  std::string state = TARNEX_TRY(required_field(b.params, "state", "package.state"));
  if (state != "present") return tarnex::Err(RunbookParseError::unsupported_package_state(state));
  return RunbookTask(RunbookTask::Package{b.id, std::move(name)});
}

tarnex::Result<RunbookTask, RunbookParseError> build_service(const TaskBuilder& b) {
  std::string name = TARNEX_TRY(required_field(b.params, "name", "service.name"));
  std::string state = TARNEX_TRY(required_field(b.params, "state", "service.state"));
  bool restart = false;
  if (state == "restarted") {
    restart = true;
  } else if (state != "started") {
    return tarnex::Err(RunbookParseError::unsupported_service_state(state));
  }
  std::optional<bool> enabled;
  if (auto found = b.params.find("enabled"); found != b.params.end()) enabled = found->second == "true";
  return RunbookTask(RunbookTask::Service{b.id, std::move(name), restart, enabled});
}

tarnex::Result<RunbookTask, RunbookParseError> build_file_copy(const TaskBuilder& b) {
  std::string dest = TARNEX_TRY(required_field(b.params, "dest", "file.copy.dest"));
  if (!is_safe_destination(dest)) {
    return tarnex::Err(RunbookParseError::unsafe_file_destination(std::move(dest)));
  }
  std::string content = TARNEX_TRY(required_field(b.params, "content", "file.copy.content"));
  std::optional<std::string> mode;
  if (auto found = b.params.find("mode"); found != b.params.end()) mode = found->second;
  return RunbookTask(RunbookTask::FileCopy{b.id, std::move(dest), std::move(content), mode});
}

}  // namespace

tarnex::Result<RunbookTask, RunbookParseError> TaskBuilder::build() const {
  if (!kind) return tarnex::Err(RunbookParseError::missing_field("task kind"));
  if (*kind == "package") return build_package(*this);
  if (*kind == "service") return build_service(*this);
  if (*kind == "file.copy") return build_file_copy(*this);
  return tarnex::Err(RunbookParseError::unsupported_task(*kind));
}

namespace {

constexpr std::string_view kTabsRefused = "tabs are not supported in MVP runbooks";
constexpr std::array<std::string_view, 4> kTopLevelKeys = {"apiVersion", "kind", "metadata", "spec"};
constexpr std::array<std::string_view, 3> kTaskKinds = {"package:", "service:", "file.copy:"};

class RunbookReader {
 public:
  tarnex::Result<void, RunbookParseError> read(const detail::DocumentLine& line);
  tarnex::Result<Runbook, RunbookParseError> finish();

 private:
  tarnex::Result<void, RunbookParseError> finish_task();
  tarnex::Result<void, RunbookParseError> read_task_line(std::string_view text);

  std::optional<std::string> api_version_;
  std::optional<std::string> kind_;
  std::optional<std::string> name_;
  std::optional<selector::Selector> selector_;
  std::optional<TaskBuilder> task_;
  std::vector<RunbookTask> tasks_;
};

tarnex::Result<void, RunbookParseError> RunbookReader::read(const detail::DocumentLine& line) {
  if (line.raw.find('\t') != std::string_view::npos) {
    return tarnex::Err(RunbookParseError::invalid_yaml(std::string(kTabsRefused)));
  }
  const std::string_view text = line.text;
  const std::size_t indent = line.indent;
  if (indent == 0) {
    std::string_view key = tarnex_base::text::trim_unicode(text.substr(0, text.find(':')));
    bool known = false;
    for (std::string_view allowed : kTopLevelKeys) known = known || key == allowed;
    if (!known) return tarnex::Err(RunbookParseError::unknown_top_level_field(std::string(key)));
  }
  if (auto value = detail::keyed_nonblank_value(text, "apiVersion")) {
    api_version_ = std::string(*value);
  } else if (auto kind = detail::keyed_nonblank_value(text, "kind")) {
    kind_ = std::string(*kind);
  } else if (auto name = detail::keyed_nonblank_value(text, "name"); name && indent >= 2 && !name_) {
    name_ = std::string(*name);
  } else if (indent <= 3) {
    // Section headers and other structure lines.
  } else if (auto sel = detail::keyed_nonblank_value(text, "selector")) {
    selector_ = TARNEX_TRY_MAP(selector::Selector::parse(*sel), [](const auto& error) {
      return RunbookParseError::invalid_selector(error.message());
    });
  } else if (auto id = detail::keyed_value(text, "- id")) {
    TARNEX_TRY(finish_task());
    task_ = TaskBuilder{std::string(*id), std::nullopt, {}};
  } else if (indent >= 6 && task_) {
    TARNEX_TRY(read_task_line(text));
  }
  return {};
}

tarnex::Result<void, RunbookParseError> RunbookReader::read_task_line(std::string_view text) {
  for (std::string_view kind_line : kTaskKinds) {
    if (text == kind_line) {
      task_->kind = std::string(kind_line.substr(0, kind_line.size() - 1));
      return {};
    }
  }
  if (text.back() == ':') {
    task_->kind = std::string(detail::strip_trailing_colons(text));
    return {};
  }
  auto pair = detail::split_first_colon(text);
  if (!pair) return tarnex::Err(RunbookParseError::invalid_yaml(std::string(text)));
  task_->params[std::string(pair->key)] = std::string(pair->value);
  return {};
}

tarnex::Result<void, RunbookParseError> RunbookReader::finish_task() {
  if (!task_) return {};
  RunbookTask task = TARNEX_TRY(task_->build());
  tasks_.push_back(std::move(task));
  task_.reset();
  return {};
}

tarnex::Result<Runbook, RunbookParseError> RunbookReader::finish() {
  TARNEX_TRY(finish_task());
  if (!api_version_) return tarnex::Err(RunbookParseError::missing_field("apiVersion"));
  if (!kind_) return tarnex::Err(RunbookParseError::missing_field("kind"));
  if (*kind_ != "Runbook") return tarnex::Err(RunbookParseError::unsupported_kind(*kind_));
  if (!name_) return tarnex::Err(RunbookParseError::missing_field("metadata.name"));
  if (!selector_) return tarnex::Err(RunbookParseError::missing_field("spec.targets.selector"));
  if (tasks_.empty()) return tarnex::Err(RunbookParseError::missing_field("spec.tasks"));
  return Runbook{std::move(*name_), std::move(*selector_), std::move(tasks_)};
}

}  // namespace

tarnex::Result<Runbook, RunbookParseError> parse_runbook_document(std::string_view document) {
  RunbookReader reader;
  for (const detail::DocumentLine& line : detail::document_lines(document)) {
    TARNEX_TRY(reader.read(line));
  }
  return reader.finish();
}

}  // namespace tarnex_domain::runbook
