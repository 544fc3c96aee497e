// The job state classes of korvane.state.
#include "python/catalogue.h"
#include "python/instance.h"
#include "python/records.h"

namespace korvane::python {

using PlainInstance = Instance<Empty>;

constinit ClassDef external_table_create_context_class{class_spec<PlainInstance>("ExternalTableCreateContext", "korvane.state", ClassSpec::Base::Object, nullptr,
    "The parameters that were passed to an external table creation job.\n\nExternal tables are read-only Iceberg tables registered against data that\nalready lives in object storage; no data is copied.", false)};
constinit ClassDef external_table_create_state_class{class_spec<PlainInstance>("ExternalTableCreateState", "korvane.state", ClassSpec::Base::Object, nullptr,
    "The state of a completed external table creation job.", false)};
constinit ClassDef run_execution_context_class{class_spec<PlainInstance>("RunExecutionContext", "korvane.state", ClassSpec::Base::Object, nullptr,
    "The execution context for a run, capturing the parameters that were\nused to launch it.", false)};
constinit ClassDef run_state_class{class_spec<PlainInstance>("RunState", "korvane.state", ClassSpec::Base::Object, nullptr,
    "The state of a completed (or failed) run, including logs, timing, and\nper-task lifecycle events.", false)};
constinit ClassDef table_create_plan_apply_state_class{class_spec<PlainInstance>("TableCreatePlanApplyState", "korvane.state", ClassSpec::Base::Object, nullptr,
    "The state of a completed `Client.apply_table_creation_plan` job, which\nmaterializes a previously produced `korvane.state.TableCreatePlanState` plan.", false)};
constinit ClassDef table_create_plan_context_class{class_spec<PlainInstance>("TableCreatePlanContext", "korvane.state", ClassSpec::Base::Object, nullptr,
    "The parameters that were passed to a `Client.plan_table_creation` call.", false)};
constinit ClassDef table_create_plan_state_class{class_spec<PlainInstance>("TableCreatePlanState", "korvane.state", ClassSpec::Base::Object, nullptr,
    "The result of a `Client.plan_table_creation` call.\n\nThe `plan` field contains the schema plan as a YAML string. You can modify\nit before applying, for example to add partitioning:\n\n```python\nimport korvane\nimport yaml\n\nclient = korvane.Client()\nplan_state = client.plan_table_creation('my_table', 's3://bucket/path/*.parquet')\nplan = yaml.safe_load(plan_state.plan)\nplan['schema_info']['partitions'] = [\n    {\n        'from_column_name': 'datetime_column',\n        'transform': {'name': 'year'},\n    }\n]\nmodified_plan = yaml.dump(plan)\n```", false)};
constinit ClassDef table_data_import_context_class{class_spec<PlainInstance>("TableDataImportContext", "korvane.state", ClassSpec::Base::Object, nullptr,
    "The parameters that were passed to a data import job.", false)};
constinit ClassDef table_data_import_state_class{class_spec<PlainInstance>("TableDataImportState", "korvane.state", ClassSpec::Base::Object, nullptr,
    "The state of a completed data import job.", false)};

}  // namespace korvane::python
