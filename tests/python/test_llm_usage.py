import pytest

import tvko_native
from tvko_native import BudgetStatus, LlmUsage, PromptTokensDetails, TokenBudgetReport, TokenUsage
from support import check_exported, check_surface

U32 = 2**32 - 1


def test_registration_order_and_signatures():
    usage = ["LlmUsage", "PromptTokensDetails", "TokenUsage", "TokenBudgetReport", "BudgetStatus"]
    assert [n for n in tvko_native.__all__ if n in usage] == usage
    check_exported("McpClient", *usage)
    check_surface([
        (LlmUsage, "(prompt_tokens, completion_tokens, total_tokens)", None),
        (TokenBudgetReport, "(prompt_tokens, completion_tokens, total_tokens, status, usage_percent, remaining_tokens)",
         None),
        (PromptTokensDetails, "(audio_tokens, cached_tokens)", None)])


@pytest.mark.parametrize("cls", [LlmUsage, TokenUsage])
def test_counts(cls):
    u = cls(1, 2, 100)
    assert (u.prompt_tokens, u.completion_tokens, u.total_tokens) == (1, 2, 100)
    u = cls(total_tokens=U32, completion_tokens=0, prompt_tokens=5)
    assert u.total_tokens == U32
    with pytest.raises(OverflowError):
        cls(-1, 0, 0)
    with pytest.raises(OverflowError):
        u.total_tokens = U32 + 1
    with pytest.raises(TypeError, match="prompt_tokens"):
        u.prompt_tokens = None
    with pytest.raises(TypeError):
        cls(1, 2)
    with pytest.raises(TypeError):
        cls(1, 2, "3")
    assert u.total_tokens == U32 and u.prompt_tokens == 5
    with pytest.raises(AttributeError, match="property has no deleter"):
        del u.total_tokens
    # Compared by identity: equal counts do not make equal objects.
    twin = cls(5, 0, U32)
    assert (u == u, u == twin, u != twin, len({u, twin})) == (True, False, True, 2)
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


def test_prompt_tokens_details():
    d = PromptTokensDetails(None, 3)
    assert (d.audio_tokens, d.cached_tokens) == (None, 3)
    d.cached_tokens = None
    assert d.cached_tokens is None
    d.cached_tokens = 7
    with pytest.raises(OverflowError):
        d.cached_tokens = -1
    assert d.cached_tokens == 7
    with pytest.raises(TypeError):
        PromptTokensDetails(None)


def test_budget_report():
    r = TokenBudgetReport(1, 2, 3, "whatever", 50, 10)
    assert r.status == "whatever" and r.usage_percent == 50.0 and type(r.usage_percent) is float
    r.usage_percent = 0.7
    assert r.usage_percent == 0.699999988079071
    r.usage_percent = -5
    assert r.usage_percent == -5.0
    r.usage_percent = 250.5
    assert r.usage_percent == 250.5
    with pytest.raises(TypeError):
        TokenBudgetReport(1, 2, 3, BudgetStatus.Normal, 1.0, 0)
    with pytest.raises(TypeError, match="status"):
        r.status = None
    with pytest.raises(TypeError):
        r.usage_percent = "1"
    assert r.usage_percent == 250.5
    with pytest.raises(OverflowError):
        TokenBudgetReport(1, 2, 3, "s", 1.0, -1)


def test_budget_status():
    members = [("Normal", 0), ("Warning", 1), ("Exceeded", 2), ("Critical", 3)]
    for name, value in members:
        member = getattr(BudgetStatus, name)
        assert int(member) == value
        assert repr(member) == str(member) == f"BudgetStatus.{name}"
    # Each member equals itself alone.
    statuses = [getattr(BudgetStatus, name) for name, _ in members]
    assert [[a == b for b in statuses] for a in statuses] == [[i == j for j in range(4)] for i in range(4)]
    assert int(BudgetStatus.Warning) == 1 and BudgetStatus.Warning is getattr(BudgetStatus, "Warning")
    with pytest.raises(TypeError):
        BudgetStatus()
    with pytest.raises(TypeError):
        type("Sub", (BudgetStatus,), {})
