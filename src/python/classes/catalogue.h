// Every native class the module shows to Python (78 of them), each created
// once per process on first use; the 51 plain exception classes are
// exceptions/plain_classes.h's.
#pragma once

#include <Python.h>

#include "python/capi/class_def.h"

namespace korvane::python {

// korvane
extern ClassDef client_class, info_state_class, organization_info_class, runner_node_info_class, user_info_class;
// korvane.schema
extern ClassDef ref_class, branch_class, tag_class, detached_ref_class, ref_type_class, actor_class, commit_class,
    namespace_class, partition_field_class, table_class, table_field_class, table_kind_class, job_class, job_kind_class,
    job_state_class, dag_edge_class, dag_node_class, job_context_class, job_log_event_class, job_log_level_class,
    job_log_stream_class;
// korvane.state
extern ClassDef external_table_create_context_class, external_table_create_state_class, run_execution_context_class,
    run_state_class, table_create_plan_apply_state_class, table_create_plan_context_class,
    table_create_plan_state_class, table_data_import_context_class, table_data_import_state_class;
// korvane.exceptions
extern ClassDef api_error_kind_class, korvane_error_class, korvane_http_error_class, table_create_plan_error_class,
    table_create_plan_status_error_class, table_create_plan_apply_status_error_class;
extern ClassDef* const api_error_kind_variant_classes[34];
// no module (the last two live in libkorvane_arrow.so, made on the first query)
extern ClassDef py_paginator_class, batch_stream_row_iterator_class, arrow_export_class;

}  // namespace korvane::python
