import datetime
import pathlib
from collections.abc import Iterator, Sequence
from typing import Any, Literal, final, type_check_only

import pyarrow
from _typeshed import StrOrBytesPath

from korvane._internal import exceptions as exceptions, schema as schema, state as state
from korvane._internal.schema import (
    Branch,
    Commit,
    Job,
    JobContext,
    JobKind,
    JobLogEvent,
    JobState,
    Namespace,
    Ref,
    Table,
    Tag,
)
from korvane._internal.state import (
    ExternalTableCreateState,
    RunState,
    TableCreatePlanApplyState,
    TableCreatePlanState,
    TableDataImportState,
)

__all__ = [
    "Client",
    "exceptions",
    "schema",
    "state",
    "InfoState",
    "OrganizationInfo",
    "RunnerNodeInfo",
    "UserInfo",
    "__version__",
]

__version__: str

_OnOff = Literal["on", "off"]
_JobIds = str | list[str] | list[Job]
_RunParameter = bool | int | float | str | None

# Neither iterator class is a module attribute: their objects come only from
# Client methods, so checkers may name them but code cannot import them.
@type_check_only
class PyPaginator[T]:
    def __iter__(self) -> PyPaginator[T]: ...
    def __next__(self) -> T: ...

@type_check_only
class BatchStreamRowIterator:
    def __iter__(self) -> BatchStreamRowIterator: ...
    def __next__(self) -> Any | None: ...

@final
class RunnerNodeInfo:
    @property
    def hostname(self) -> str: ...

@final
class OrganizationInfo:
    @property
    def id(self) -> str: ...
    @property
    def name(self) -> str: ...
    @property
    def slug(self) -> str: ...
    @property
    def default_parameter_secret_key(self) -> str | None: ...
    @property
    def default_parameter_secret_public_key(self) -> str | None: ...

@final
class UserInfo:
    @property
    def id(self) -> str: ...
    @property
    def username(self) -> str: ...
    @property
    def first_name(self) -> str: ...
    @property
    def last_name(self) -> str: ...
    @property
    def full_name(self) -> str: ...

@final
class InfoState:
    @property
    def client_version(self) -> str: ...
    @property
    def organization(self) -> OrganizationInfo | None: ...
    @property
    def user(self) -> UserInfo | None: ...
    @property
    def runners(self) -> list[RunnerNodeInfo]: ...

@final
class Client:
    def __new__(
        cls,
        profile: str | None = None,
        api_key: str | None = None,
        client_timeout: int | None = None,
        config_file_path: str | None = None,
    ) -> Client: ...
    # Generated from the method records by scripts/gen_stubs.py: change the records, not these lines.
    def info(self, *, client_timeout: int | None = None) -> InfoState: ...
    def run(
        self,
        project_dir: str,
        *,
        ref: str | Ref | None = None,
        namespace: str | Namespace | None = None,
        parameters: dict[str, _RunParameter] | None = None,
        cache: _OnOff | None = None,
        transaction: _OnOff | None = None,
        dry_run: bool | None = None,
        strict: _OnOff | None = None,
        preview: str | None = None,
        args: dict[str, str] | None = None,
        priority: int | None = None,
        client_timeout: int | None = None,
        detach: bool = False,
    ) -> RunState: ...
    def create_table(
        self,
        table: str,
        search_uri: str,
        *,
        branch: str | None = None,
        namespace: str | None = None,
        partitioned_by: str | None = None,
        replace: bool | None = None,
        args: dict[str, str] | None = None,
        priority: int | None = None,
        client_timeout: int | None = None,
    ) -> Table: ...
    def plan_table_creation(
        self,
        table: str,
        search_uri: str,
        *,
        branch: str | None = None,
        namespace: str | None = None,
        partitioned_by: str | None = None,
        replace: bool | None = None,
        args: dict[str, str] | None = None,
        priority: int | None = None,
        client_timeout: int | None = None,
    ) -> TableCreatePlanState: ...
    def apply_table_creation_plan(
        self,
        plan: TableCreatePlanState | str,
        *,
        args: dict[str, str] | None = None,
        priority: int | None = None,
        client_timeout: int | None = None,
    ) -> TableCreatePlanApplyState: ...
    def import_data(
        self,
        table: str,
        search_uri: str,
        *,
        branch: str | None = None,
        namespace: str | None = None,
        continue_on_error: bool = False,
        import_duplicate_files: bool = False,
        best_effort: bool = False,
        preview: str | None = None,
        args: dict[str, str] | None = None,
        priority: int | None = None,
        client_timeout: int | None = None,
        detach: bool = False,
    ) -> TableDataImportState: ...
    def create_external_table_from_parquet(
        self,
        table: str,
        search_patterns: Sequence[str],
        *,
        branch: str | None = None,
        namespace: str | None = None,
        overwrite: bool = False,
        args: dict[str, str] | None = None,
        priority: int | None = None,
        client_timeout: int | None = None,
        detach: bool = False,
    ) -> ExternalTableCreateState: ...
    def get_tables(
        self,
        ref: str | Ref,
        *,
        filter_by_name: str | None = None,
        filter_by_namespace: str | Namespace | None = None,
        limit: int | None = None,
    ) -> PyPaginator[Table]: ...
    def get_table(self, table: str | Table, ref: str | Ref, *, namespace: str | Namespace | None = None) -> Table: ...
    def has_table(self, table: str | Table, ref: str | Ref, *, namespace: str | Namespace | None = None) -> bool: ...
    def delete_table(
        self,
        table: str | Table,
        branch: str | Branch,
        *,
        namespace: str | Namespace | None = None,
        if_exists: bool = False,
        commit_body: str | None = None,
        commit_properties: dict[str, str] | None = None,
    ) -> Branch: ...
    def create_external_table_from_metadata(
        self, table: str, metadata_json_uri: str, *, namespace: str, branch: str | None = None, overwrite: bool = False
    ) -> Table: ...
    def revert_table(
        self,
        table: str | Table,
        *,
        namespace: str | Namespace | None = None,
        source_ref: str | Ref,
        into_branch: str | Branch,
        replace: bool | None = None,
        commit_body: str | None = None,
        commit_properties: dict[str, str] | None = None,
    ) -> Branch: ...
    def get_commits(
        self,
        ref: str | Ref,
        *,
        filter_by_message: str | None = None,
        filter_by_author_username: str | None = None,
        filter_by_author_name: str | None = None,
        filter_by_author_email: str | None = None,
        filter_by_authored_date: str | datetime.date | None = None,
        filter_by_authored_date_start_at: str | datetime.date | None = None,
        filter_by_authored_date_end_at: str | datetime.date | None = None,
        filter_by_parent_hash: str | None = None,
        filter_by_properties: dict[str, str] | None = None,
        filter: str | None = None,
        limit: int | None = None,
    ) -> PyPaginator[Commit]: ...
    def get_namespaces(
        self, ref: str | Ref, *, filter_by_name: str | None = None, limit: int | None = None
    ) -> PyPaginator[Namespace]: ...
    def get_namespace(self, namespace: str | Namespace, ref: str | Ref) -> Namespace: ...
    def create_namespace(
        self,
        namespace: str | Namespace,
        branch: str | Branch,
        *,
        commit_body: str | None = None,
        commit_properties: dict[str, str] | None = None,
        if_not_exists: bool = False,
    ) -> Namespace: ...
    def delete_namespace(
        self,
        namespace: str | Namespace,
        branch: str | Branch,
        *,
        if_exists: bool = False,
        commit_body: str | None = None,
        commit_properties: dict[str, str] | None = None,
    ) -> Branch: ...
    def has_namespace(self, namespace: str | Namespace, ref: str | Ref) -> bool: ...
    def get_job(self, job_id: str, /) -> Job: ...
    def get_jobs(
        self,
        *,
        filter_by_current_user: bool = True,
        filter_by_ids: _JobIds | None = None,
        filter_by_users: _JobIds | None = None,
        filter_by_kinds: str | JobKind | list[str] | list[JobKind] | None = None,
        filter_by_statuses: str | JobState | list[str] | list[JobState] | None = None,
        filter_by_created_after: datetime.datetime | None = None,
        filter_by_created_before: datetime.datetime | None = None,
        limit: int | None = None,
    ) -> PyPaginator[Job]: ...
    def get_job_logs(self, job: str | Job) -> list[JobLogEvent]: ...
    def get_job_context(
        self, job: str | Job, *, include_logs: bool = False, include_snapshot: bool = False
    ) -> JobContext: ...
    def get_job_contexts(
        self, jobs: _JobIds, *, include_logs: bool = False, include_snapshot: bool = False
    ) -> list[JobContext]: ...
    def cancel_job(self, job_id: str, /) -> None: ...
    def get_tags(self, *, filter_by_name: str | None = None, limit: int | None = None) -> PyPaginator[Tag]: ...
    def get_tag(self, tag: str | Tag) -> Tag: ...
    def has_tag(self, tag: str | Tag) -> bool: ...
    def create_tag(self, tag: str | Tag, from_ref: str | Ref, *, if_not_exists: bool = False) -> Tag: ...
    def rename_tag(self, tag: str | Tag, new_tag: str | Tag) -> Tag: ...
    def delete_tag(self, tag: str | Tag, *, if_exists: bool = False) -> bool: ...
    def get_branches(
        self, *, name: str | None = None, user: str | None = None, limit: int | None = None
    ) -> PyPaginator[Branch]: ...
    def get_branch(self, branch: str | Branch) -> Branch: ...
    def has_branch(self, branch: str | Branch) -> bool: ...
    def create_branch(self, branch: str | Branch, from_ref: str | Ref, *, if_not_exists: bool = False) -> Branch: ...
    def rename_branch(self, branch: str | Branch, new_branch: str | Branch) -> Branch: ...
    def merge_branch(
        self,
        source_ref: str | Ref,
        into_branch: str | Branch,
        *,
        commit_message: str | None = None,
        commit_body: str | None = None,
        commit_properties: dict[str, str] | None = None,
    ) -> Branch: ...
    def delete_branch(self, branch: str | Branch, *, if_exists: bool = False) -> bool: ...
    def query(
        self,
        query: str,
        *,
        ref: str | Ref | None = None,
        max_rows: int | None = None,
        cache: _OnOff | None = None,
        namespace: str | Namespace | None = None,
        args: dict[str, str] | None = None,
        priority: int | None = None,
        client_timeout: int | None = None,
    ) -> pyarrow.Table: ...
    def query_to_generator(
        self,
        query: str,
        *,
        ref: str | Ref | None = None,
        max_rows: int | None = None,
        cache: _OnOff | None = None,
        namespace: str | Namespace | None = None,
        args: dict[str, str] | None = None,
        priority: int | None = None,
        client_timeout: int | None = None,
    ) -> Iterator[dict[str, Any]]: ...
    def query_to_parquet_file(
        self,
        path: StrOrBytesPath,
        query: str,
        *,
        ref: str | Ref | None = None,
        max_rows: int | None = None,
        cache: _OnOff | None = None,
        namespace: str | Namespace | None = None,
        args: dict[str, str] | None = None,
        priority: int | None = None,
        client_timeout: int | None = None,
    ) -> pathlib.Path: ...
    def query_to_csv_file(
        self,
        path: StrOrBytesPath,
        query: str,
        *,
        ref: str | Ref | None = None,
        max_rows: int | None = None,
        cache: _OnOff | None = None,
        namespace: str | Namespace | None = None,
        args: dict[str, str] | None = None,
        priority: int | None = None,
        client_timeout: int | None = None,
    ) -> pathlib.Path: ...
    def query_to_json_file(
        self,
        path: StrOrBytesPath,
        query: str,
        *,
        file_format: Literal["json", "jsonl"] = "json",
        ref: str | Ref | None = None,
        max_rows: int | None = None,
        cache: _OnOff | None = None,
        namespace: str | Namespace | None = None,
        args: dict[str, str] | None = None,
        priority: int | None = None,
        client_timeout: int | None = None,
    ) -> pathlib.Path: ...
    def scan(
        self,
        table: str,
        *,
        ref: str | Ref | None = None,
        columns: Sequence[str] | None = None,
        filters: str | None = None,
        limit: int | None = None,
        cache: _OnOff | None = None,
        namespace: str | Namespace | None = None,
        args: dict[str, str] | None = None,
        priority: int | None = None,
        client_timeout: int | None = None,
    ) -> pyarrow.Table: ...
    # End of the generated methods.
