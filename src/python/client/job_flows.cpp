// The job-flow methods of Client: pipeline runs, table creation and import,
// external tables from Parquet files.
#include <fmt/format.h>

#include <string>
#include <type_traits>
#include <utility>

#include "api/catalog.h"
#include "python/client/catalog_methods.h"
#include "python/client/method.h"
#include "python/client/method_table.h"
#include "python/exceptions/convert.h"
#include "python/jobs/flows.h"

namespace korvane::python::job_flows {
namespace {

using K = ArgKind;

// Negative time-outs are refused rather than read as "no time-out".
template <class Args>
PyResult<jobs::JobCall> job_call(Args& args, bool detach = false) {
  // Gathers what the job methods share, reading each argument by name, so every Args used here
  // must declare args, priority and client_timeout. Detach is a parameter of this function
  // instead, because create_table, plan_table_creation and apply_table_creation_plan do not
  // declare it and rely on the default of false.
  jobs::JobCall job;
  // Omitted job arguments become an empty map, so later code has one case to handle. The map is
  // moved out, so "args" is not to be read again after this call.
  job.args = std::move(args.template get<"args">()).value_or(std::map<std::string, std::string>{});
  // The test is for presence, not for a nonzero value: a priority of 0 is still passed on, and
  // only an omitted one leaves the field as JobCall made it. The declared kinds are U32 for run
  // and I64 elsewhere, and both fit the 64-bit field unchanged.
  if (auto priority = args.template get<"priority">()) job.priority = static_cast<std::int64_t>(*priority);
  job.detach = detach;
  if (auto timeout = args.template get<"client_timeout">()) {
    using T = std::decay_t<decltype(*timeout)>;
    // run declares its time-out as U64 and the other methods as I64, so the sign test is compiled
    // only for the signed kind; on an unsigned value it could not be true.
    if constexpr (std::is_signed_v<T>) {
      // Must come before the cast to unsigned below: -1 would turn into 18446744073709551615
      // seconds, in effect no time-out at all.
      if (*timeout < 0) return value_error("client_timeout must not be negative");
    }
    // Any value that gets here is zero or more, so the cast keeps it: 60 stays 60. A given 0 is
    // stored as 0, distinct from an omitted time-out.
    job.client_timeout = static_cast<std::uint64_t>(*timeout);
  }
  return job;
}

// Shared by create_table and plan_table_creation, which declare the same parameters. It moves the
// texts out of args, so call it once per call; it touches none of the names job_call reads, so the
// two may run in either order.
template <class Args>
jobs::TableCreationOptions table_creation_options(Args& args) {
  // The values are matched to the fields by position. Several neighbours are texts of the same
  // kind, so a swapped pair would still compile. An omitted replace counts as false.
  return jobs::TableCreationOptions{
      std::move(args.template get<"table">()),          std::move(args.template get<"search_uri">()),
      std::move(args.template get<"branch">()),         std::move(args.template get<"namespace">()),
      std::move(args.template get<"partitioned_by">()), args.template get<"replace">().value_or(false)};
}

// The one method here with unsigned priority and time-out kinds, which is why job_call is written
// for both signs.
struct Run {
  static constexpr const char* name = "run";
  static constexpr Param params[] = {
      positional("project_dir", K::PathText, "the project directory."),
      keyword("ref", K::RefOrStr, none_default, "the ref (a name, a ref text such as 'main@hash', or a Ref object)."),
      keyword("namespace", K::NamespaceOrStr, none_default, "the namespace."),
      keyword("parameters", K::RunParameters, none_default, "run parameter values by name."),
      keyword("cache", K::Text, none_default, "'on' or 'off'.").typed("_OnOff"),
      keyword("transaction", K::Text, none_default, "'on' or 'off'.").typed("_OnOff"),
      keyword("dry_run", K::Bool, none_default, "plan the run without executing it."),
      keyword("strict", K::Text, none_default, "'on' or 'off'.").typed("_OnOff"),
      keyword("preview", K::Text, none_default, "preview option."),
      keyword("args", K::StrMap, none_default, "job arguments, added to the profile's defaults."),
      keyword("priority", K::U32, none_default, "job priority, 1 to 10."),
      keyword("client_timeout", K::U64, none_default, "time-out in seconds."),
      keyword("detach", K::Bool, false_default, "return at once, without waiting for the job."),
  };
  static constexpr const char* doc = "Run a Korvane project and return the state of the run. This is the equivalent of";
  static constexpr const char* returns = "RunState";
  static PyResult<PyObj> body(const ClientRecord& client, Arguments<Run> args) {
    KORVANE_TRY(jobs::JobCall job, job_call(args, args.get<"detach">()));
    // The order is that of RunOptions, not of params: transaction, strict, then cache, where
    // params lists cache first. All three are 'on' or 'off' texts, so a mix-up would compile and
    // switch the wrong option. dry_run has no default filled in, so an omitted one stays distinct
    // from False.
    jobs::RunOptions options{std::move(args.get<"ref">()),    std::move(args.get<"namespace">()),
                             args.get<"dry_run">(),           std::move(args.get<"transaction">()),
                             std::move(args.get<"strict">()), std::move(args.get<"cache">()),
                             std::move(args.get<"preview">())};
    // The run parameters travel beside the options, and omitted ones become an empty set. They are
    // separate from "args", which job_call has already moved into the job.
    return run_code_snapshot(client, std::move(job), std::move(args.get<"project_dir">()), std::move(options),
                             std::move(args.get<"parameters">()).value_or(jobs::RawParameters{}));
  }
};

// A table created directly and one planned first take the same arguments.
constexpr Param kTableCreationParams[] = {
    positional("table", K::Text, "the table name."),
    positional("search_uri", K::Text, "the S3 location of the source files."),
    keyword("branch", K::Text, none_default, "the branch."),
    keyword("namespace", K::Text, none_default, "the namespace."),
    keyword("partitioned_by", K::Text, none_default, "the partitioning."),
    keyword("replace", K::Bool, none_default, "replace an existing table."),
    keyword("args", K::StrMap, none_default, "job arguments, added to the profile's defaults."),
    keyword("priority", K::I64, none_default, "job priority, 1 to 10."),
    keyword("client_timeout", K::I64, none_default, "time-out in seconds."),
};

// Works in two steps: the job creates the table, then a catalog read fetches it, so the caller
// gets a Table and not a job state.
struct CreateTable {
  static constexpr const char* name = "create_table";
  // A reference to the one shared array, not a copy, so this method and plan_table_creation cannot
  // drift apart in what they accept, and table_creation_options finds its names in both.
  static constexpr const auto& params = kTableCreationParams;
  static constexpr const char* doc = "Create a table from an S3 location.";
  static constexpr const char* returns = "Table";
  static PyResult<PyObj> body(const ClientRecord& client, Arguments<CreateTable> args) {
    // No detach is passed, so it stays false: the steps below need the names that the finished
    // call answers.
    KORVANE_TRY(jobs::JobCall job, job_call(args));
    // A failure here ends the method before any read. An error further down comes after the
    // creation call has succeeded, and nothing here undoes that creation.
    KORVANE_TRY(TableCreatePlanContext created, create_table(client, std::move(job), table_creation_options(args)));
    // The table is read back by the names the service answered, not by the
    // caller's arguments: one that would name another resource in the read's
    // path fails the call as the service's fault, not as a ValueError.
    for (const auto& [argument, text] :
         {std::pair{"branch_name", &created.branch_name}, std::pair{"table_name", &created.table_name}}) {
      // The branch is checked before the table, and the first name refused ends the call. The
      // pairs hold pointers into created, so the names are not copied, and created must outlive
      // the loop.
      if (api::path_name_error(argument, *text)) {
        // An empty table name gives "the service answered the table_name as the empty text, which
        // cannot name the table to read"; any other refused name is shown in quotes, so that stray
        // characters can be seen.
        return err(job_error_from_string(
            fmt::format("the service answered the {} {}, which cannot name the table to read", argument,
                        text->empty() ? std::string("as the empty text") : fmt::format("'{}'", *text))));
      }
    }
    api::OptText ns;
    // An empty namespace in the answer means none was named, so ns stays unset and the read gets
    // no namespace instead of an empty one.
    if (!created.namespace_.empty()) ns = std::move(created.namespace_);
    return catalog::fetch_table(client, created.branch_name, created.table_name, ns);
  }
};

// Takes the arguments of create_table but stops at the plan: the state is returned as it comes,
// with no table read back.
struct PlanTableCreation {
  static constexpr const char* name = "plan_table_creation";
  static constexpr const auto& params = kTableCreationParams;
  static constexpr const char* doc = "Create a table import plan from an S3 location.";
  static constexpr const char* returns = "TableCreatePlanState";
  static PyResult<PyObj> body(const ClientRecord& client, Arguments<PlanTableCreation> args) {
    KORVANE_TRY(jobs::JobCall job, job_call(args));
    return plan_table_creation(client, std::move(job), table_creation_options(args));
  }
};

// Declares no table, location or branch parameters, so table_creation_options cannot be used here;
// what to create has to come from the plan itself.
struct ApplyTableCreationPlan {
  static constexpr const char* name = "apply_table_creation_plan";
  static constexpr Param params[] = {
      positional("plan", K::PlanOrStr, "a TableCreatePlanState or the plan's YAML text."),
      keyword("args", K::StrMap, none_default, "job arguments, added to the profile's defaults."),
      keyword("priority", K::I64, none_default, "job priority, 1 to 10."),
      keyword("client_timeout", K::I64, none_default, "time-out in seconds."),
  };
  static constexpr const char* doc = "Apply a plan for creating a table. It is done automatically during the";
  static constexpr const char* returns = "TableCreatePlanApplyState";
  static PyResult<PyObj> body(const ClientRecord& client, Arguments<ApplyTableCreationPlan> args) {
    KORVANE_TRY(jobs::JobCall job, job_call(args));
    return apply_table_creation_plan(client, std::move(job), std::move(args.get<"plan">()));
  }
};

// Adds to an existing table, so unlike create_table it reads no table back and returns the state
// of the import, and it can be detached.
struct ImportData {
  static constexpr const char* name = "import_data";
  static constexpr Param params[] = {
      positional("table", K::Text, "the table name."),
      positional("search_uri", K::Text, "the S3 location of the source files."),
      keyword("branch", K::Text, none_default, "the branch."),
      keyword("namespace", K::Text, none_default, "the namespace."),
      keyword("continue_on_error", K::Bool, false_default, "keep importing after a failed file."),
      keyword("import_duplicate_files", K::Bool, false_default, "import files already imported."),
      keyword("best_effort", K::Bool, false_default, "import what can be imported."),
      keyword("preview", K::Text, none_default, "preview option."),
      keyword("args", K::StrMap, none_default, "job arguments, added to the profile's defaults."),
      keyword("priority", K::I64, none_default, "job priority, 1 to 10."),
      keyword("client_timeout", K::I64, none_default, "time-out in seconds."),
      keyword("detach", K::Bool, false_default, "return at once, without waiting for the job."),
  };
  static constexpr const char* doc = "Imports data into an already existing table.";
  static constexpr const char* returns = "TableDataImportState";
  static PyResult<PyObj> body(const ClientRecord& client, Arguments<ImportData> args) {
    KORVANE_TRY(jobs::JobCall job, job_call(args, args.get<"detach">()));
    // ImportOptions takes the three flags as import_duplicate_files, best_effort,
    // continue_on_error, while params lists continue_on_error first. All are plain booleans, so
    // only this order keeps each flag on its own field.
    jobs::ImportOptions options{std::move(args.get<"table">()),       std::move(args.get<"search_uri">()),
                                std::move(args.get<"branch">()),      std::move(args.get<"namespace">()),
                                args.get<"import_duplicate_files">(), args.get<"best_effort">(),
                                args.get<"continue_on_error">(),      std::move(args.get<"preview">())};
    return import_data(client, std::move(job), std::move(options));
  }
};

// Takes a list of search patterns where the other table methods take one S3 location.
struct CreateExternalTableFromParquet {
  static constexpr const char* name = "create_external_table_from_parquet";
  static constexpr Param params[] = {
      positional("table", K::Text, "the table name."),
      positional("search_patterns", K::StrList, "S3 search patterns of the source files."),
      keyword("branch", K::Text, none_default, "the branch."),
      keyword("namespace", K::Text, none_default, "the namespace."),
      keyword("overwrite", K::Bool, false_default, "overwrite an existing table."),
      keyword("args", K::StrMap, none_default, "job arguments, added to the profile's defaults."),
      keyword("priority", K::I64, none_default, "job priority, 1 to 10."),
      keyword("client_timeout", K::I64, none_default, "time-out in seconds."),
      keyword("detach", K::Bool, false_default, "return at once, without waiting for the job."),
  };
  static constexpr const char* doc = "Creates an external table from S3 files.";
  static constexpr const char* returns = "ExternalTableCreateState";
  static PyResult<PyObj> body(const ClientRecord& client, Arguments<CreateExternalTableFromParquet> args) {
    KORVANE_TRY(jobs::JobCall job, job_call(args, args.get<"detach">()));
    // overwrite defaults to False in params, so it needs no value_or, unlike replace in
    // table_creation_options, whose default is None.
    jobs::ExternalTableOptions options{std::move(args.get<"table">()), std::move(args.get<"search_patterns">()),
                                       std::move(args.get<"branch">()), std::move(args.get<"namespace">()),
                                       args.get<"overwrite">()};
    return create_external_table(client, std::move(job), std::move(options));
  }
};

}  // namespace

// The method structs are local to this file; this function and table_methods are how other code
// reaches them.
MethodGroup run_methods() { return method_group<Run>(); }

// A method struct added above stays out of the Client until it is listed here or in run_methods.
MethodGroup table_methods() {
  return method_group<CreateTable, PlanTableCreation, ApplyTableCreationPlan, ImportData,
                      CreateExternalTableFromParquet>();
}

}  // namespace korvane::python::job_flows
