import pytest

from korvane import _internal
from korvane._internal import exceptions, schema, state

pytestmark = pytest.mark.no_build_tree

K = _internal
E = exceptions
S = schema
T = state

# (class, __module__, __doc__, __text_signature__, base, subclassable, instantiable from Python)
CLASSES = [
    (K.Client, "korvane", ..., "(profile=None, api_key=None, client_timeout=None, config_file_path=None)", object, False, True),
    (K.InfoState, "korvane", None, None, object, False, False),
    (K.OrganizationInfo, "korvane", None, None, object, False, False),
    (K.RunnerNodeInfo, "korvane", None, None, object, False, False),
    (K.UserInfo, "korvane", None, None, object, False, False),
    (S.Ref, "korvane.schema", "A reference to a branch, tag, or commit, as returned by API operations.", None, object, True, False),
    (S.Branch, "korvane.schema", "A data branch, used to isolate data changes before merging into main.", None, S.Ref, False, False),
    (S.Tag, "korvane.schema", "A tag reference returned by the API.", None, S.Ref, False, False),
    (S.DetachedRef, "korvane.schema", "A ref not attached to a branch or tag, pointing directly to a commit hash.", None, S.Ref, False, False),
    (S.RefType, "korvane.schema", "The type of a ref.", None, object, False, False),
    (S.Table, "korvane.schema", "A table in the lake.", None, object, False, False),
    (S.TableKind, "korvane.schema", "The kind of table entry.", None, object, False, False),
    (S.Job, "korvane.schema", "The record of running a pipeline, query, or an import (see `korvane.schema.JobKind` for all job kinds).", None, object, False, False),
    (S.DAGEdge, "korvane.schema", "A dependency between two `DAGNode` instances, representing dataflow.", None, object, False, False),
    (S.JobLogLevel, "korvane.schema", "The severity level of a log event.", None, object, False, False),
    (T.RunState, "korvane.state", "The state of a completed (or failed) run, including logs, timing, and\nper-task lifecycle events.", None, object, False, False),
    (T.TableCreatePlanContext, "korvane.state", "The parameters that were passed to a `Client.plan_table_creation` call.", None, object, False, False),
    (E.ApiErrorKind, "korvane.exceptions", "A typed API error kind, deserialized from the `type` and `context` fields\nof an error response.", None, object, True, False),
    (E.KorvaneError, "korvane.exceptions", "Base class for all korvane SDK exceptions.", "(*_args)", Exception, True, True),
    (E.KorvaneHTTPError, "korvane.exceptions", "An HTTP error from the API.", "(code, type, message, kind=None)", E.KorvaneError, True, None),
    (E.TableCreatePlanError, "korvane.exceptions", "Base class for errors raised during a table-create plan workflow.", "()", E.KorvaneError, True, None),
    (E.TableCreatePlanStatusError, "korvane.exceptions", "Raised when a table-create plan job finishes in a non-success state.", "(message, state)", E.TableCreatePlanError, False, None),
    (E.TableCreatePlanApplyStatusError, "korvane.exceptions", "Raised when a table-create plan apply job finishes in a non-success state.", "(message, state)", E.KorvaneError, False, None),
    (E.BranchNotFoundError, "korvane.exceptions", "Raised when the referenced `korvane.schema.Branch` does not exist.", None, E.ResourceNotFoundError, True, None),
    (E.NamespaceUnresolvedError, "korvane.exceptions", "Raised when a korvane.schema.Namespace is specified both in the table name (e.g. ns.table) and through an explicit namespace parameter, resulting in an ambiguous reference.", None, E.ConflictError, True, None),
    (E.KorvaneQueryError, "korvane.exceptions", "Raised when a query job fails.", None, E.KorvaneJobError, True, True),
]


@pytest.mark.parametrize("cls, module, doc, signature, base, subclassable, instantiable", CLASSES,
                         ids=[c[0].__name__ for c in CLASSES])
def test_class_facts(cls, module, doc, signature, base, subclassable, instantiable):
    assert cls.__module__ == module
    assert cls.__qualname__ == cls.__name__
    if doc is ...:
        assert cls.__doc__.startswith("A client for the Korvane API.\n\n#### Using the client\n")
    else:
        assert cls.__doc__ == doc
    assert getattr(cls, "__text_signature__", None) == signature
    assert cls.__base__ is base
    if subclassable:
        type("Derived", (cls,), {})
    else:
        with pytest.raises(TypeError):
            type("Derived", (cls,), {})
    if instantiable is False:
        with pytest.raises(TypeError):
            cls()


VARIANTS = [
    ("BadRequest", ()), ("InvalidRef", ("input_ref",)), ("SameRef", ("input_ref", "catalog_ref")),
    ("NamespaceNotFound", ("namespace_name", "input_ref", "catalog_ref")), ("TagExists", ("tag_name", "catalog_ref")),
]


@pytest.mark.parametrize("name, fields", VARIANTS, ids=[v[0] for v in VARIANTS])
def test_error_kind_variant_classes(name, fields):
    cls = getattr(E.ApiErrorKind, name)
    assert cls.__name__ == name
    assert cls.__qualname__ == f"ApiErrorKind.{name}"
    assert cls.__module__ == "korvane.exceptions"
    assert cls.__match_args__ == fields
    assert cls.__text_signature__ == f"({', '.join(fields)})"
    assert cls.__base__ is E.ApiErrorKind
    with pytest.raises(TypeError):
        type("Derived", (cls,), {})


def test_all_34_variants_are_class_attributes_in_order():
    variants = [v for v in vars(E.ApiErrorKind).values() if isinstance(v, type)]
    assert len(variants) == 34
    assert variants[0].__name__ == "BadRequest" and variants[-1].__name__ == "TagExists"


@pytest.mark.parametrize(
    "sub, base, expected",
    [
        (E.TableCreatePlanApplyStatusError, E.TableCreatePlanError, False),
        (E.TableCreatePlanStatusError, E.TableCreatePlanError, True),
        (E.NamespaceUnresolvedError, E.ConflictError, True),
        (E.NamespaceUnresolvedError, E.UpdateConflictError, False),
        (E.SameRefError, E.BadRequestError, True),
        (E.NotATagRefError, E.InvalidRefError, True),
        (E.NotAWriteBranchRefError, E.NotABranchRefError, True),
        (E.ApiMethodError, E.ResourceNotFoundError, True),
        (E.ApiRouteError, E.MethodNotAllowedError, True),
        (E.KorvaneQueryError, E.KorvaneJobError, True),
        (E.KorvaneJobError, E.KorvaneHTTPError, False),
        (E.KorvaneError, Exception, True),
    ],
)
def test_exception_hierarchy(sub, base, expected):
    assert issubclass(sub, base) is expected


def test_korvane_error_keeps_its_arguments():
    assert str(E.KorvaneError()) == ""
    error = E.KorvaneJobError("job failed")
    assert error.args == ("job failed",) and str(error) == "job failed"
