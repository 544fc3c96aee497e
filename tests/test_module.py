import sys

import pytest

import korvane
from korvane import _internal

pytestmark = pytest.mark.no_build_tree

SCHEMA_ALL = [
    "Branch", "DetachedRef", "Ref", "RefType", "Tag", "Actor", "Commit", "Namespace", "PartitionField", "Table",
    "TableField", "TableKind", "Job", "JobKind", "JobState", "DAGEdge", "DAGNode", "JobContext", "JobLogEvent",
    "JobLogLevel", "JobLogStream",
]
STATE_ALL = [
    "ExternalTableCreateContext", "ExternalTableCreateState", "RunExecutionContext", "RunState",
    "TableCreatePlanApplyState", "TableCreatePlanContext", "TableCreatePlanState", "TableDataImportContext",
    "TableDataImportState",
]
PLAIN_EXCEPTIONS = [
    "BadRequestError", "InvalidDataError", "InvalidRefError", "NotABranchRefError", "NotATagRefError",
    "NotAWriteBranchRefError", "SameRefError", "UnauthorizedError", "CreateBranchForbiddenError",
    "CreateNamespaceForbiddenError", "CreateTagForbiddenError", "DeleteBranchForbiddenError",
    "DeleteNamespaceForbiddenError", "DeleteTableForbiddenError", "DeleteTagForbiddenError", "ForbiddenError",
    "MergeForbiddenError", "RenameBranchForbiddenError", "RenameTagForbiddenError", "RevertTableForbiddenError",
    "ApiMethodError", "BranchNotFoundError", "NamespaceNotFoundError", "NotFoundError", "RefNotFoundError",
    "ResourceNotFoundError", "TableNotFoundError", "TagNotFoundError", "ApiRouteError", "MethodNotAllowedError",
    "BranchExistsError", "BranchHeadChangedError", "ConflictError", "MergeConflictError", "NamespaceExistsError",
    "NamespaceIsNotEmptyError", "NamespaceUnresolvedError", "RevertDestinationTableExistsError",
    "RevertIdenticalTableError", "TableExistsError", "TagExistsError", "UpdateConflictError", "TooManyRequestsError",
    "BadGatewayError", "GatewayTimeoutError", "InternalError", "ServiceUnavailableError", "KorvaneJobError",
    "KorvaneQueryError", "InvalidPlanError", "NoResultsFoundError",
]
EXCEPTIONS_ALL = (
    ["ApiErrorKind", "KorvaneError", "KorvaneHTTPError"]
    + PLAIN_EXCEPTIONS
    + ["TableCreatePlanApplyStatusError", "TableCreatePlanError", "TableCreatePlanStatusError"]
)


@pytest.mark.parametrize(
    "module, expected",
    [
        (_internal, ["Client", "exceptions", "schema", "state", "InfoState", "OrganizationInfo", "RunnerNodeInfo",
                     "UserInfo", "__version__"]),
        (_internal.schema, SCHEMA_ALL),
        (_internal.state, STATE_ALL),
        (_internal.exceptions, EXCEPTIONS_ALL),
    ],
    ids=["main", "schema", "state", "exceptions"],
)
def test_all_lists_names_in_order(module, expected):
    assert module.__all__ == expected
    assert all(hasattr(module, name) for name in expected)


def test_exceptions_module_has_57_names_and_no_variant_class():
    names = _internal.exceptions.__all__
    assert len(names) == 57
    assert "SameRef" not in names and "BadRequest" not in names


def test_version_and_package_reexport():
    assert _internal.__version__ == "0.2.0-rc.1"
    assert korvane.__version__ == "0.2.0-rc.1"
    assert korvane.Client is _internal.Client
    assert korvane.__all__ == _internal.__all__


def test_sys_modules_entries():
    assert sys.modules["korvane.exceptions"] is _internal.exceptions
    assert sys.modules["korvane._internal.exceptions"] is _internal.exceptions
    assert sys.modules["korvane._internal.schema"] is _internal.schema
    assert sys.modules["korvane._internal.state"] is _internal.state
    assert _internal.exceptions.__name__ == "exceptions"
    assert _internal.schema.__name__ == "schema"


# Each line in a fresh interpreter, so that no earlier import has made the
# module name importable already.
PUBLIC_IMPORTS = [
    ("from korvane.schema import Branch", "Branch is korvane._internal.schema.Branch"),
    ("from korvane.state import RunState", "RunState is korvane._internal.state.RunState"),
    ("import korvane.schema as s", "s.__all__ == korvane._internal.schema.__all__"),
    ("import korvane.state as s", "s.__all__ == korvane._internal.state.__all__"),
    ("from korvane.exceptions import SameRefError", "SameRefError is korvane._internal.exceptions.SameRefError"),
    ("from korvane import schema, state", "schema.Tag is korvane._internal.schema.Tag"),
]


@pytest.mark.parametrize("statement, check", PUBLIC_IMPORTS, ids=[row[0] for row in PUBLIC_IMPORTS])
def test_public_module_names_import(fresh_python, statement, check):
    out = fresh_python(f"{statement}\nimport sys, korvane\nprint({check})\n"
                       "print(sys.modules['korvane._internal.schema'] is korvane._internal.schema,"
                       " sys.modules['korvane._internal.state'] is korvane._internal.state,"
                       " sys.modules['korvane.exceptions'] is korvane._internal.exceptions)")
    assert out.split() == ["True"] * 4


def test_every_class_pickles_by_its_module_name(fresh_python):
    # pickle stores a class as its __module__ and __qualname__ and imports
    # that module to load it; the variant classes of ApiErrorKind go by their
    # dotted qualname.
    out = fresh_python(
        """
        import pickle
        import korvane._internal as k
        classes = [getattr(m, n) for m in (k, k.schema, k.state, k.exceptions) for n in m.__all__
                   if isinstance(getattr(m, n), type)]
        classes += [k.exceptions.ApiErrorKind.SameRef, k.exceptions.ApiErrorKind.TableNotFound]
        bad = [c.__qualname__ for c in classes if pickle.loads(pickle.dumps(c)) is not c]
        print(len(classes), bad)
        """
    )
    assert out.split("\n", 1)[0] == "94 []"


def test_import_does_nothing_else(fresh_python):
    out = fresh_python(
        """
        import sys, threading
        before = threading.active_count()
        import korvane._internal
        print("pyarrow" in sys.modules, threading.active_count() - before)
        """
    )
    assert out.split() == ["False", "0"]


def test_reimport_reuses_submodules(fresh_python):
    out = fresh_python(
        """
        import sys, importlib
        import korvane._internal as first
        exceptions = first.exceptions
        del sys.modules["korvane._internal"]
        second = importlib.import_module("korvane._internal")
        print(second is not first, second.exceptions is exceptions, second.Client is first.Client,
              second.__all__ == first.__all__)
        """
    )
    assert out.split() == ["True"] * 4


def test_module_under_another_name_enters_its_own_keys(fresh_python, tmp_path):
    # The extension file imported as x._internal: the submodules go under
    # x._internal.*, the exceptions also under korvane.exceptions.
    out = fresh_python(
        f"""
        import importlib.util, sys, korvane, pathlib
        origin = pathlib.Path(korvane._internal.__file__)
        del sys.modules["korvane._internal"], sys.modules["korvane"]
        spec = importlib.util.spec_from_file_location("x._internal", origin)
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        print(sys.modules["x._internal.schema"] is module.schema,
              sys.modules["korvane.exceptions"] is module.exceptions)
        """
    )
    assert out.split() == ["True", "True"]


def test_a_second_interpreter_is_refused(fresh_python):
    inner = (
        "try:\n"
        "    import korvane._internal\n"
        "    print('imported')\n"
        "except ImportError as e:\n"
        "    print('ImportError', 'sub-interpreters' in str(e))\n"
    )
    out = fresh_python(
        f"""
        import korvane._internal
        import _interpreters
        interp = _interpreters.create(config="legacy")
        _interpreters.run_string(interp, {inner!r})
        """
    )
    assert out.split() == ["ImportError", "True"]
