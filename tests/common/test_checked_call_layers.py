"""The phase guard over argument rules: the rules' quick check runs in the guard's frame, and
what it does not pass takes the rules' full way, with the same outcome as without the guard."""
import re

import pytest

from voxtrel.const import EXECUTION_PHASE as P
from voxtrel.execution_context import ExecutionContext, PhaseError
from voxtrel.utils.arg_checker import apply_rules, verify_that
from voxtrel.utils.exception import VXInvalidArgument


def guarded(*phases):
    seen = []

    def quota(n, unit="lot"):
        seen.append((n, unit))
        return n

    checked = apply_rules(verify_that("n").is_instance_of(int).is_greater_than(0),
                          verify_that("unit").is_in({"lot", "share"}))(quota)
    return ExecutionContext.enforce_phase(*phases)(checked), checked, seen


@pytest.mark.parametrize("call, outcome", [
    (lambda f: f(3), ((3, "lot"),)),
    (lambda f: f(3, "share"), ((3, "share"),)),
    (lambda f: f(n=3, unit="share"), ((3, "share"),)),
    (lambda f: f(0), "invalid n argument"),
    (lambda f: f(3, unit="box"), "invalid unit argument"),
    (lambda f: f("3"), "invalid n argument"),
    (lambda f: f([3]), "invalid n argument"),
])
def test_guarded_and_bare_rules_decide_alike(call, outcome):
    guard, checked, seen = guarded(P.ON_BAR)
    results = []
    for f in (guard, checked):
        with ExecutionContext(P.ON_BAR):
            try:
                results.append(call(f))
            except VXInvalidArgument as e:
                results.append(str(e))
    if isinstance(outcome, tuple):
        assert seen == list(outcome) * 2
    else:
        assert seen == [] and all(outcome in r for r in results) and results[0] == results[1]


def test_arguments_that_do_not_fit_fail_as_the_interpreter_does():
    guard, _, seen = guarded(P.ON_BAR)
    with ExecutionContext(P.ON_BAR):
        with pytest.raises(TypeError, match="quota"):
            guard(1, "lot", "extra")
        with pytest.raises(TypeError, match="quota"):
            guard()
    assert seen == []


def test_the_phase_is_checked_before_the_arguments():
    guard, _, seen = guarded(P.ON_BAR)
    with ExecutionContext(P.ON_INIT):
        with pytest.raises(PhaseError, match="quota cannot be called in"):
            guard(0)
    assert seen == []


def test_a_guard_over_a_guard_keeps_the_inner_phases():
    # the outer guard sees a guard, not the rules: it may not skip the inner phase check
    inner, _, seen = guarded(P.ON_INIT)
    outer = ExecutionContext.enforce_phase(P.ON_BAR, P.ON_INIT)(inner)
    with ExecutionContext(P.ON_BAR):
        with pytest.raises(PhaseError, match=re.escape("allowed in: " + P.ON_INIT.value) + "$"):
            outer(3)
    with ExecutionContext(P.ON_INIT):
        assert outer(3) == 3
    assert seen == [(3, "lot")]


def test_a_failing_body_is_not_taken_for_a_failing_check():
    def body(n):
        raise LookupError("from the body")

    guard = ExecutionContext.enforce_phase(P.ON_BAR)(apply_rules(verify_that("n").is_number())(body))
    with ExecutionContext(P.ON_BAR):
        with pytest.raises(LookupError, match="from the body"):
            guard(1)


@pytest.mark.parametrize("rule, good, bad", [
    # a quick test that raises (text against a number) leaves the decision to the full check
    (lambda: verify_that("x").is_greater_than(0), [1, 0.5], ["1", None, [1], 0]),
    (lambda: verify_that("x").is_greater_or_equal_than(1), [1, 2.5], ["a", 0]),
    # accepted values that cannot all be hashed are searched as given
    (lambda: verify_that("x").is_in([["a"], "b"]), [["a"], "b"], ["a", {}]),
    (lambda: verify_that("x").is_in([["a"], "b"], ignore_none=True), [None, "b"], ["c"]),
])
def test_compiled_quick_checks_agree_with_the_full_checks(rule, good, bad):
    f = apply_rules(rule())(lambda x: x)
    for value in good:
        assert f(value) is value and f(x=value) is value
    for value in bad:
        for call in (lambda: f(value), lambda: f(x=value)):
            with pytest.raises(VXInvalidArgument, match="invalid x argument"):
                call()
