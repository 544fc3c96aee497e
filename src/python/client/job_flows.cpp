// The job-flow methods of Client: pipeline runs, table creation and import,
// external tables from Parquet files.
#include <algorithm>
#include <limits>
#include <type_traits>

#include "python/client/catalog.h"
#include "python/client/method.h"
#include "python/client/method_table.h"
#include "python/jobs/flows.h"

namespace korvane::python::job_flows {
namespace {

using K = ArgKind;

// Negative time-outs are refused rather than read as "no time-out".
template <class Args>
PyResult<jobs::JobCall> job_call(Args& args, bool detach = false) {
  jobs::JobCall job;
  job.args = std::move(args.template get<"args">()).value_or(std::map<std::string, std::string>{});
  if (auto priority = args.template get<"priority">()) job.priority = static_cast<std::int64_t>(*priority);
  job.detach = detach;
  if (auto timeout = args.template get<"client_timeout">()) {
    using T = std::decay_t<decltype(*timeout)>;
    if constexpr (std::is_signed_v<T>) {
      if (*timeout < 0) return value_error("client_timeout must not be negative");
    }
    job.client_timeout = static_cast<std::int64_t>(
        std::min<std::uint64_t>(static_cast<std::uint64_t>(*timeout), std::numeric_limits<std::int64_t>::max()));
  }
  return job;
}

template <class Args>
jobs::TableCreationOptions table_creation_options(Args& args) {
  return jobs::TableCreationOptions{
      std::move(args.template get<"table">()),          std::move(args.template get<"search_uri">()),
      std::move(args.template get<"branch">()),         std::move(args.template get<"namespace">()),
      std::move(args.template get<"partitioned_by">()), args.template get<"replace">().value_or(false)};
}

struct Run {
  static constexpr const char* name = "run";
  static constexpr Param params[] = {
      positional("project_dir", K::Text),
      keyword("ref", K::RefOrStr, none_default),
      keyword("namespace", K::NamespaceOrStr, none_default),
      keyword("parameters", K::RunParameters, none_default),
      keyword("cache", K::Text, none_default),
      keyword("transaction", K::Text, none_default),
      keyword("dry_run", K::Bool, none_default),
      keyword("strict", K::Text, none_default),
      keyword("preview", K::Text, none_default),
      keyword("args", K::StrMap, none_default),
      keyword("priority", K::U32, none_default),
      keyword("client_timeout", K::U64, none_default),
      keyword("detach", K::Bool, false_default),
  };
  static constexpr const char* doc =
      "Run a Korvane project and return the state of the run. This is the equivalent of\n\nParameters:\n    "
      "project_dir: the project directory.\n    ref: the ref (a name, a ref text such as 'main@hash', or a Ref "
      "object).\n    namespace: the namespace.\n    parameters: run parameter values by name.\n    cache: 'on' or "
      "'off'.\n    transaction: 'on' or 'off'.\n    dry_run: plan the run without executing it.\n    strict: 'on' or "
      "'off'.\n    preview: preview option.\n    args: job arguments, added to the profile's defaults.\n    priority: "
      "job priority, 1 to 10.\n    client_timeout: time-out in seconds.\n    detach: return at once, without waiting "
      "for the job.\n\nReturns:\n    RunState";
  static PyResult<PyObj> body(const ClientRecord& client, Arguments<Run> args) {
    KORVANE_TRY(jobs::JobCall job, job_call(args, args.get<"detach">()));
    jobs::RunOptions options{std::move(args.get<"ref">()),    std::move(args.get<"namespace">()),
                             args.get<"dry_run">(),           std::move(args.get<"transaction">()),
                             std::move(args.get<"strict">()), std::move(args.get<"cache">()),
                             std::move(args.get<"preview">())};
    return run_project(client, std::move(job), std::move(args.get<"project_dir">()), std::move(options),
                       std::move(args.get<"parameters">()).value_or(jobs::RawParameters{}));
  }
};

// A table created directly and one planned first take the same arguments.
constexpr Param kTableCreationParams[] = {
    positional("table", K::Text),
    positional("search_uri", K::Text),
    keyword("branch", K::Text, none_default),
    keyword("namespace", K::Text, none_default),
    keyword("partitioned_by", K::Text, none_default),
    keyword("replace", K::Bool, none_default),
    keyword("args", K::StrMap, none_default),
    keyword("priority", K::I64, none_default),
    keyword("client_timeout", K::I64, none_default),
};

struct CreateTable {
  static constexpr const char* name = "create_table";
  static constexpr const auto& params = kTableCreationParams;
  static constexpr const char* doc =
      "Create a table from an S3 location.\n\nParameters:\n    table: the table name.\n    search_uri: the S3 location "
      "of the source files.\n    branch: the branch.\n    namespace: the namespace.\n    partitioned_by: the "
      "partitioning.\n    replace: replace an existing table.\n    args: job arguments, added to the profile's "
      "defaults.\n    priority: job priority, 1 to 10.\n    client_timeout: time-out in seconds.\n\nReturns:\n    "
      "Table";
  static PyResult<PyObj> body(const ClientRecord& client, Arguments<CreateTable> args) {
    KORVANE_TRY(jobs::JobCall job, job_call(args));
    KORVANE_TRY(TableCreatePlanContext created, create_table(client, std::move(job), table_creation_options(args)));
    api::OptText ns;
    if (!created.namespace_.empty()) ns = std::move(created.namespace_);
    return catalog::read_table(client, created.branch_name, created.table_name, ns);
  }
};

struct PlanTableCreation {
  static constexpr const char* name = "plan_table_creation";
  static constexpr const auto& params = kTableCreationParams;
  static constexpr const char* doc =
      "Create a table import plan from an S3 location.\n\nParameters:\n    table: the table name.\n    search_uri: the "
      "S3 location of the source files.\n    branch: the branch.\n    namespace: the namespace.\n    partitioned_by: "
      "the partitioning.\n    replace: replace an existing table.\n    args: job arguments, added to the profile's "
      "defaults.\n    priority: job priority, 1 to 10.\n    client_timeout: time-out in seconds.\n\nReturns:\n    "
      "TableCreatePlanState";
  static PyResult<PyObj> body(const ClientRecord& client, Arguments<PlanTableCreation> args) {
    KORVANE_TRY(jobs::JobCall job, job_call(args));
    return plan_table_creation(client, std::move(job), table_creation_options(args));
  }
};

struct ApplyTableCreationPlan {
  static constexpr const char* name = "apply_table_creation_plan";
  static constexpr Param params[] = {
      positional("plan", K::PlanOrStr),
      keyword("args", K::StrMap, none_default),
      keyword("priority", K::I64, none_default),
      keyword("client_timeout", K::I64, none_default),
  };
  static constexpr const char* doc =
      "Apply a plan for creating a table. It is done automatically during the\n\nParameters:\n    plan: a "
      "TableCreatePlanState or the plan's YAML text.\n    args: job arguments, added to the profile's defaults.\n    "
      "priority: job priority, 1 to 10.\n    client_timeout: time-out in seconds.\n\nReturns:\n    "
      "TableCreatePlanApplyState";
  static PyResult<PyObj> body(const ClientRecord& client, Arguments<ApplyTableCreationPlan> args) {
    KORVANE_TRY(jobs::JobCall job, job_call(args));
    return apply_table_creation_plan(client, std::move(job), std::move(args.get<"plan">()));
  }
};

struct ImportData {
  static constexpr const char* name = "import_data";
  static constexpr Param params[] = {
      positional("table", K::Text),
      positional("search_uri", K::Text),
      keyword("branch", K::Text, none_default),
      keyword("namespace", K::Text, none_default),
      keyword("continue_on_error", K::Bool, false_default),
      keyword("import_duplicate_files", K::Bool, false_default),
      keyword("best_effort", K::Bool, false_default),
      keyword("preview", K::Text, none_default),
      keyword("args", K::StrMap, none_default),
      keyword("priority", K::I64, none_default),
      keyword("client_timeout", K::I64, none_default),
      keyword("detach", K::Bool, false_default),
  };
  static constexpr const char* doc =
      "Imports data into an already existing table.\n\nParameters:\n    table: the table name.\n    search_uri: the S3 "
      "location of the source files.\n    branch: the branch.\n    namespace: the namespace.\n    continue_on_error: "
      "keep importing after a failed file.\n    import_duplicate_files: import files already imported.\n    "
      "best_effort: import what can be imported.\n    preview: preview option.\n    args: job arguments, added to the "
      "profile's defaults.\n    priority: job priority, 1 to 10.\n    client_timeout: time-out in seconds.\n    "
      "detach: return at once, without waiting for the job.\n\nReturns:\n    TableDataImportState";
  static PyResult<PyObj> body(const ClientRecord& client, Arguments<ImportData> args) {
    KORVANE_TRY(jobs::JobCall job, job_call(args, args.get<"detach">()));
    jobs::ImportOptions options{std::move(args.get<"table">()),       std::move(args.get<"search_uri">()),
                                std::move(args.get<"branch">()),      std::move(args.get<"namespace">()),
                                args.get<"import_duplicate_files">(), args.get<"best_effort">(),
                                args.get<"continue_on_error">(),      std::move(args.get<"preview">())};
    return import_data(client, std::move(job), std::move(options));
  }
};

struct CreateExternalTableFromParquet {
  static constexpr const char* name = "create_external_table_from_parquet";
  static constexpr Param params[] = {
      positional("table", K::Text),
      positional("search_patterns", K::StrList),
      keyword("branch", K::Text, none_default),
      keyword("namespace", K::Text, none_default),
      keyword("overwrite", K::Bool, false_default),
      keyword("args", K::StrMap, none_default),
      keyword("priority", K::I64, none_default),
      keyword("client_timeout", K::I64, none_default),
      keyword("detach", K::Bool, false_default),
  };
  static constexpr const char* doc =
      "Creates an external table from S3 files.\n\nParameters:\n    table: the table name.\n    search_patterns: S3 "
      "search patterns of the source files.\n    branch: the branch.\n    namespace: the namespace.\n    overwrite: "
      "overwrite an existing table.\n    args: job arguments, added to the profile's defaults.\n    priority: job "
      "priority, 1 to 10.\n    client_timeout: time-out in seconds.\n    detach: return at once, without waiting for "
      "the job.\n\nReturns:\n    ExternalTableCreateState";
  static PyResult<PyObj> body(const ClientRecord& client, Arguments<CreateExternalTableFromParquet> args) {
    KORVANE_TRY(jobs::JobCall job, job_call(args, args.get<"detach">()));
    jobs::ExternalTableOptions options{std::move(args.get<"table">()), std::move(args.get<"search_patterns">()),
                                       std::move(args.get<"branch">()), std::move(args.get<"namespace">()),
                                       args.get<"overwrite">()};
    return create_external_table(client, std::move(job), std::move(options));
  }
};

}  // namespace

std::span<const ClassEntry> run_methods() { return method_group<Run>(); }

std::span<const ClassEntry> table_methods() {
  return method_group<CreateTable, PlanTableCreation, ApplyTableCreationPlan, ImportData,
                      CreateExternalTableFromParquet>();
}

}  // namespace korvane::python::job_flows
