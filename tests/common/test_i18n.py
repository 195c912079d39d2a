"""Translation of user texts through the process-wide translations holder."""
import gettext as std_gettext
import os
import pathlib
import subprocess
import sys
from gettext import GNUTranslations, NullTranslations

import pytest

from voxtrel.utils import compat, i18n, logger
from voxtrel.utils.i18n import Localization, gettext, localization

ABANDON_USED = "[abandon] {} is no longer used."
CATALOGUE_DIR = os.path.join(os.path.dirname(os.path.abspath(i18n.__file__)), "translations")
REPO_ROOT = pathlib.Path(i18n.__file__).resolve().parents[2]


class RecordingLog(object):
    def __init__(self):
        self.calls = []

    def debug(self, *args, **kwargs):
        self.calls.append((args, kwargs, sys.exc_info()[1]))


@pytest.fixture(autouse=True)
def restore_singleton():
    saved = localization.trans
    yield
    localization.trans = saved


@pytest.fixture
def log(monkeypatch):
    fake = RecordingLog()
    monkeypatch.setattr(i18n, "system_log", fake)
    return fake


@pytest.fixture
def lookups(monkeypatch):
    """Records the keyword arguments of every catalogue lookup, then does it."""
    calls = []
    real = i18n.translation

    def spy(*args, **kwargs):
        calls.append((args, kwargs))
        return real(*args, **kwargs)

    monkeypatch.setattr(i18n, "translation", spy)
    return calls


def test_module_imports():
    assert i18n.os is os
    assert i18n.NullTranslations is NullTranslations
    assert i18n.translation is std_gettext.translation
    assert i18n.system_log is logger.system_log
    assert i18n.to_utf8 is compat.to_utf8
    names = [n for n in vars(i18n) if not n.startswith("__")]
    assert names[-3:] == ["Localization", "localization", "gettext"]


def test_fresh_load_is_untranslated():
    code = ("from voxtrel.utils import i18n; from gettext import NullTranslations\n"
            "print(type(i18n.localization.trans) is NullTranslations, i18n.gettext(%r))" % ABANDON_USED)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True,
                         cwd=str(REPO_ROOT)).stdout
    assert out.strip() == "True " + ABANDON_USED


@pytest.mark.parametrize("message", [ABANDON_USED, "", "no entry anywhere", "含中文"])
def test_untranslated_texts_come_back_unchanged(message):
    localization.trans = NullTranslations()
    assert gettext(message) == message


# ---------------------------------------------------------------------------
# choosing the catalogue

@pytest.mark.parametrize("locales", [
    [None], ["en_US"], ["EN"], ["en_CN"], ["english"], ["EN_us", "zh_CN"], [None, "zh_CN"], ("en",),
])
def test_untranslated_locales_look_for_no_catalogue(locales, log, lookups):
    localization.trans = "previous"
    localization.set_locale(locales, trans_dir="/no/such/dir")
    assert type(localization.trans) is NullTranslations
    assert lookups == []
    assert log.calls == []


@pytest.mark.parametrize("locales", [["zh_CN"], ["cn"], ["ZH-cn"], ["zh_CN", "fr_FR"], ["zh_Hans_CN"]])
def test_cn_locales_use_the_simplified_chinese_catalogue(locales, log, lookups):
    localization.set_locale(locales)
    assert lookups == [((), {"domain": "messages", "localedir": CATALOGUE_DIR, "languages": ["zh_Hans_CN"]})]
    assert isinstance(localization.trans, GNUTranslations)
    assert log.calls == []


def test_other_lists_are_looked_up_as_given(log, lookups):
    locales = ["fr_FR", "zh_CN"]
    localization.set_locale(locales, trans_dir=CATALOGUE_DIR)
    assert lookups[0][1]["languages"] is locales
    assert locales == ["fr_FR", "zh_CN"]
    # neither name has a catalogue of its own
    assert type(localization.trans) is NullTranslations
    assert len(log.calls) == 1


def test_other_lists_find_a_later_catalogue(log):
    localization.set_locale(["fr_FR", "zh_Hans_CN"])
    assert gettext(ABANDON_USED) == "[已弃用] {} 已不再使用。"
    assert log.calls == []


@pytest.mark.parametrize("message, translated", [
    (ABANDON_USED, "[已弃用] {} 已不再使用。"),
    ("[abandon] {} is no longer valid.", "[已弃用] {} 已不再有效。"),
    ("id_or_symbols {} does not exist", "id_or_symbols {} 不存在"),
    ("No data for {}", "{} 没有数据"),
    ("unsupported order_book_id type", "不支持的 order_book_id 类型"),
    ("Cancel order fail: invalid order id", "撤单失败：无效的订单号"),
    ("in get_dividend, start_date {} is later than the previous test day {}",
     "get_dividend 中，start_date {} 晚于上一个回测日 {}"),
    ("period cannot be {}, possible values: {}", "period 不能为 {}，可选值为：{}"),
])
def test_catalogue_translates_engine_texts(message, translated, log):
    localization.set_locale(["zh_CN"])
    assert gettext(message) == translated
    assert translated.format(*["x"] * message.count("{}"))  # placeholders survive
    assert log.calls == []


def test_translation_reaches_every_importer_and_english_resets_it():
    from voxtrel.utils.i18n import gettext as _

    localization.set_locale(["zh_CN"])
    assert _(ABANDON_USED).format("context.stock_portfolio") == "[已弃用] context.stock_portfolio 已不再使用。"
    assert _("a text without an entry") == "a text without an entry"
    localization.set_locale(["en"])
    assert _(ABANDON_USED) == ABANDON_USED


# ---------------------------------------------------------------------------
# failures

def test_missing_catalogue_is_logged_once_and_leaves_texts_untranslated(tmp_path, log):
    localization.set_locale(["zh_CN"], trans_dir=str(tmp_path))
    assert type(localization.trans) is NullTranslations
    assert len(log.calls) == 1
    args, kwargs, handled = log.calls[0]
    assert kwargs == {}
    assert len(args) == 1 and isinstance(args[0], FileNotFoundError)
    # logged while being handled, as inside an except clause
    assert handled is args[0]
    assert sys.exc_info() == (None, None, None)
    assert gettext(ABANDON_USED) == ABANDON_USED


def test_damaged_catalogue_is_logged(tmp_path, log):
    folder = tmp_path / "zh_Hans_CN" / "LC_MESSAGES"
    folder.mkdir(parents=True)
    (folder / "messages.mo").write_bytes(b"not a catalogue at all")
    localization.set_locale(["zh_CN"], trans_dir=str(tmp_path))
    assert type(localization.trans) is NullTranslations
    assert [type(args[0]) for args, _, _ in log.calls] == [OSError]


def test_missing_catalogue_reaches_the_real_system_log(tmp_path):
    logger.system_log.clear()
    localization.set_locale(["zh_CN"], trans_dir=str(tmp_path))
    assert [r.level for r in logger.system_log.records] == ["DEBUG"]


@pytest.mark.parametrize("locales, error", [
    ([], IndexError),
    ((), IndexError),
    ([5], AttributeError),
    ([b"zh_CN"], TypeError),
    (None, TypeError),
    (5, TypeError),
])
def test_bad_locales_reach_the_caller_and_keep_translations(locales, error, log):
    keep = NullTranslations()
    localization.trans = keep
    with pytest.raises(error):
        localization.set_locale(locales)
    assert localization.trans is keep
    assert log.calls == []


def test_errors_outside_exception_family_propagate(monkeypatch, log):
    def interrupted(**kwargs):
        raise KeyboardInterrupt

    keep = NullTranslations()
    localization.trans = keep
    monkeypatch.setattr(i18n, "translation", interrupted)
    with pytest.raises(KeyboardInterrupt):
        localization.set_locale(["zh_CN"])
    assert localization.trans is keep
    assert log.calls == []


def test_failing_logger_error_keeps_catalogue_error_as_context(monkeypatch, tmp_path):
    class Broken(object):
        def debug(self, *args):
            raise RuntimeError("log down")

    monkeypatch.setattr(i18n, "system_log", Broken())
    with pytest.raises(RuntimeError) as caught:
        localization.set_locale(["zh_CN"], trans_dir=str(tmp_path))
    assert isinstance(caught.value.__context__, FileNotFoundError)


# ---------------------------------------------------------------------------
# the holder and gettext

def test_localization_holder():
    assert type(Localization().trans) is NullTranslations
    assert type(Localization(None).trans) is NullTranslations
    assert Localization(trans="anything").trans == "anything"
    assert Localization().trans is not Localization().trans
    assert isinstance(localization, Localization)


def test_gettext_reads_the_singleton_at_every_call(monkeypatch):
    class Upper(object):
        def gettext(self, message):
            return message.upper()

    seen = []
    monkeypatch.setattr(i18n, "to_utf8", lambda text: seen.append(text) or text)
    localization.trans = Upper()
    assert gettext("abc") == "ABC"
    assert seen == ["ABC"]


@pytest.mark.parametrize("message", [None, 5, b"bytes"])
def test_gettext_hands_any_message_to_the_translations(message):
    localization.set_locale(["zh_CN"])
    assert gettext(message) == message


def test_gettext_wrong_arguments():
    with pytest.raises(TypeError):
        gettext()
    localization.trans = object()
    with pytest.raises(AttributeError):
        gettext("x")


class SilentLog(object):
    def debug(self, *args):
        pass


def test_entry_points_do_not_leak(leakcheck, monkeypatch, tmp_path):
    monkeypatch.setattr(i18n, "system_log", SilentLog())
    leakcheck(gettext, ABANDON_USED)
    leakcheck(localization.set_locale, ["en"])
    leakcheck(localization.set_locale, [])
    leakcheck(localization.set_locale, ["zh_CN"])
    leakcheck(localization.set_locale, ["zh_CN"], str(tmp_path), repeat=500)
