"""The HTML page of a trace, driven in headless Chromium.

Uses Debian's chromium and chromedriver (tools/install_browser.sh installs
them; the test runs it when they are missing) through selenium. Skips only
when Chromium cannot be installed or started. Screenshots go to artifacts/.
"""

from __future__ import annotations

import os
import shutil
import subprocess
import time
from pathlib import Path

import pytest

from reader_support import HOSTILE, MAIN, TraceBuilder, large_trace, shop_trace
from velk.page import render_page

ROOT = Path(__file__).resolve().parent.parent
ARTIFACTS = ROOT / "artifacts"
INSTALL_SCRIPT = ROOT / "tools" / "install_browser.sh"


def _browser_paths():
    browser = shutil.which("chromium") or shutil.which("chromium-browser")
    driver = shutil.which("chromedriver") or ("/usr/bin/chromedriver" if os.path.exists("/usr/bin/chromedriver") else None)
    return browser, driver


def _install_browser() -> str:
    """Runs the install script; returns "" or why it failed."""
    try:
        result = subprocess.run(
            ["bash", str(INSTALL_SCRIPT)], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=900
        )
    except (OSError, subprocess.TimeoutExpired) as error:
        return str(error)
    if result.returncode != 0:
        return result.stdout.decode("utf-8", "replace").strip()[-500:] or "exit status {}".format(result.returncode)
    return ""


@pytest.fixture(scope="module")
def browser():
    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
    except ImportError:
        pytest.fail("selenium is needed for the browser tests: pip install selenium")

    chromium, chromedriver = _browser_paths()
    if not (chromium and chromedriver):
        problem = _install_browser()
        chromium, chromedriver = _browser_paths()
        if not (chromium and chromedriver):
            pytest.skip("Chromium could not be installed with tools/install_browser.sh: {}".format(
                problem or "chromium or chromedriver still missing"))

    options = webdriver.ChromeOptions()
    options.binary_location = chromium
    for argument in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu",
                     "--window-size=1400,900", "--force-device-scale-factor=1"):
        options.add_argument(argument)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    try:
        driver = webdriver.Chrome(service=Service(executable_path=chromedriver), options=options)
    except Exception as error:  # any failure to start is the browser's, not the page's
        pytest.skip("Chromium could not be started: {}".format(str(error).strip().splitlines()[0]))
    driver.set_page_load_timeout(120)
    driver.set_script_timeout(60)
    yield driver
    driver.quit()


def open_page(driver, path: Path) -> None:
    driver.get(path.as_uri())
    deadline = time.monotonic() + 30
    while not driver.execute_script("return !!(window.velk && window.velk.ready)"):
        assert time.monotonic() < deadline, "the page did not start: {}".format(driver.get_log("browser"))
        time.sleep(0.05)


def page_errors(driver):
    return [entry["message"] for entry in driver.get_log("browser") if entry["level"] == "SEVERE"]


def save_screenshot(driver, name: str) -> Path:
    ARTIFACTS.mkdir(exist_ok=True)
    path = ARTIFACTS / name
    driver.save_screenshot(str(path))
    return path


def rows(driver, selector: str):
    return [row for row in driver.find_elements("css selector", selector) if row.is_displayed()]


def row(driver, name: str):
    (found,) = rows(driver, '.call-row[data-name="{}"]'.format(name))
    return found


def detail_values(driver, table_id: str):
    return {
        tr.get_attribute("data-key"): tr.find_element("css selector", "td.value").text
        for tr in driver.find_elements("css selector", "#{} tr.value-row".format(table_id))
    }


def text_of(driver, element_id: str) -> str:
    return driver.find_element("id", element_id).text


@pytest.fixture(scope="module")
def shop_page(tmp_path_factory):
    b = shop_trace()
    with b.calling("shop.report", {"title": HOSTILE}, returns=HOSTILE):
        pass
    path = tmp_path_factory.mktemp("page") / "shop.html"
    path.write_text(render_page([b.document()]), encoding="utf-8")
    return path


def test_expand_select_and_search_calls(browser, shop_page):
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.keys import Keys

    open_page(browser, shop_page)
    assert page_errors(browser) == []
    assert browser.execute_script("return window.pwned === undefined")

    # The tree opens with the first two levels of calls expanded.
    assert [r.get_attribute("data-name") for r in rows(browser, ".call-row")] == [
        "shop.main", "shop.checkout", "shop.price", "shop.price", "shop.report"]
    checkout = row(browser, "shop.checkout")
    assert [m.get_attribute("data-type") for m in rows(browser, ".mark-row")] == ["start_request", "end_request"]
    checkout.find_element("css selector", ".expander").click()  # collapse
    assert rows(browser, '.call-row[data-name="shop.price"]') == []

    checkout.find_element("css selector", ".name").click()
    assert text_of(browser, "detail-name") == "shop.checkout"
    assert detail_values(browser, "detail-args") == {"cart": "['apple', 'pear']", "user": "User(7)"}
    assert text_of(browser, "detail-return") == "12.5"
    assert text_of(browser, "detail-path") == "shop.py:10"
    assert text_of(browser, "detail-caller") == "21"
    assert "selected" in checkout.get_attribute("class")

    checkout.find_element("css selector", ".expander").click()  # expand again
    assert [r.get_attribute("data-name") for r in rows(browser, ".call-row")] == [
        "shop.main", "shop.checkout", "shop.price", "shop.price", "shop.report"]

    # User text is shown as text, never run as markup.
    row(browser, "shop.report").click()
    assert detail_values(browser, "detail-args") == {"title": repr(HOSTILE)}
    assert text_of(browser, "detail-return") == repr(HOSTILE)
    assert browser.execute_script("return window.pwned === undefined")

    # A frame of interest shows its fields.
    rows(browser, '.mark-row[data-type="start_request"]')[0].click()
    assert text_of(browser, "detail-name") == "\u25bc start_request"
    assert detail_values(browser, "detail-fields") == {"url": "'/cart'"}

    # Search by name: every match listed, Enter steps through them and
    # opens the tree down to each.
    search = browser.find_element("id", "search")
    search.send_keys("PRICE", Keys.ENTER)
    assert [h.get_attribute("data-name") for h in rows(browser, ".search-hit")] == ["shop.price", "shop.price"]
    assert text_of(browser, "search-count") == "1 of 2"
    assert text_of(browser, "detail-name") == "shop.price"
    assert detail_values(browser, "detail-args") == {"item": "'apple'"}
    search.send_keys(Keys.ENTER)
    assert text_of(browser, "search-count") == "2 of 2"
    assert detail_values(browser, "detail-args") == {"item": "'pear'"}
    selected = rows(browser, ".call-row.selected")
    assert [r.get_attribute("data-name") for r in selected] == ["shop.price"]
    assert len(rows(browser, ".call-row.match")) == 2

    # Clicking the timeline selects the call under the pointer: the first
    # row of the main thread's lane is shop.main, which spans the trace.
    canvas = browser.find_element("id", "timeline")
    lane_row_y = 20 + 16 + 8  # ruler, lane head, half a row
    ActionChains(browser).move_to_element_with_offset(
        canvas, 0, lane_row_y - canvas.size["height"] // 2).click().perform()
    assert text_of(browser, "detail-name") == "shop.main"

    assert page_errors(browser) == []
    screenshot = save_screenshot(browser, "viewer-shop.png")
    assert screenshot.stat().st_size > 10000


def test_page_of_100000_events_stays_responsive(browser, tmp_path):
    document = large_trace()
    events = sum(len(records) for records in document["frames"].values())
    path = tmp_path / "large.html"
    began = time.perf_counter()
    path.write_text(render_page([document]), encoding="utf-8")
    build = time.perf_counter() - began

    began = time.perf_counter()
    open_page(browser, path)
    wall = time.perf_counter() - began
    timings = browser.execute_script("return window.velk.timings")
    load_ms = timings["sinceNavigation"]

    def timed_click(selector: str, nth: int = 0) -> float:
        return browser.execute_script(
            """
            var target = document.querySelectorAll(arguments[0])[arguments[1]];
            var began = performance.now();
            target.click();
            document.body.offsetHeight;  // layout included
            return performance.now() - began;
            """,
            selector, nth,
        )

    def children_shown(nth: int) -> int:
        return browser.execute_script(
            "return document.querySelectorAll('.call-row[data-name=\"shop.process_batch\"]')[arguments[0]]"
            ".nextElementSibling.querySelectorAll('.call-row').length", nth)

    # The page opens with the main call and the first batches expanded, as
    # far as a first page of each; the others open on demand.
    assert children_shown(0) == 200
    assert browser.execute_script(
        "var next = document.querySelectorAll('.call-row[data-name=\"shop.process_batch\"]')[49].nextElementSibling;"
        "return !!next && next.classList.contains('children');") is False
    expand_main_ms = timed_click('.call-row[data-name="shop.main"] .expander')  # collapses it
    expand_main_ms += timed_click('.call-row[data-name="shop.main"] .expander')  # and opens it again
    expand_batch_ms = timed_click('.call-row[data-name="shop.process_batch"] .expander', 49)
    # 999 children: the first page is built, the rest on demand.
    assert children_shown(49) == 200
    more_ms = browser.execute_script(
        """
        var box = document.querySelectorAll('.call-row[data-name="shop.process_batch"]')[49].nextElementSibling;
        var began = performance.now();
        box.querySelector('.more-row').click();
        document.body.offsetHeight;
        return performance.now() - began;
        """)
    assert children_shown(49) == 400

    search_ms = browser.execute_script(
        "var began = performance.now(); window.velk.search('handle_item'); return performance.now() - began;")
    assert browser.find_element("id", "search-count").text == "{} matches".format(events // 2 - 51)
    # Reveal a call deep in the last batch, far past the pages built so far.
    reveal_ms = browser.execute_script(
        """
        var thread = window.velk.threads[0], last = thread.n - 1;
        var began = performance.now();
        window.velk.select(0, last, {reveal: true, timeline: true});
        document.body.offsetHeight;
        return performance.now() - began;
        """)
    assert browser.find_element("id", "detail-args").text.startswith("item")
    assert len(rows(browser, ".call-row.selected")) == 1

    print(
        "\n{} events: page built in {:.2f} s, {:.1f} MB; browser load {:.0f} ms (JSON parse {:.0f} ms, "
        "model {:.0f} ms, first render {:.0f} ms; wall {:.2f} s); expand main {:.1f} ms, expand batch {:.1f} ms, "
        "next page {:.1f} ms, search {:.1f} ms, reveal {:.1f} ms".format(
            events, build, path.stat().st_size / 1e6, load_ms, timings["parse"], timings["build"],
            timings["render"], wall, expand_main_ms, expand_batch_ms, more_ms, search_ms, reveal_ms))
    assert load_ms < 10000
    for elapsed in (expand_main_ms, expand_batch_ms, more_ms, reveal_ms):
        assert elapsed < 2000
    assert search_ms < 5000
    assert page_errors(browser) == []
    save_screenshot(browser, "viewer-large.png")


def test_threads_and_calls_without_return_in_the_page(browser, tmp_path):
    b = TraceBuilder()
    b.ret("app.run", "frm_before_recording", value=1)  # its call came before recording
    with b.calling("app.main"):
        b.call("app.worker_loop", native_id=7, thread="worker")  # never returns
    path = tmp_path / "threads.html"
    path.write_text(render_page([b.document()]), encoding="utf-8")
    open_page(browser, path)
    assert [r.text for r in rows(browser, ".thread-row .name")] == ["MainThread", "worker"]
    assert [r.get_attribute("data-tid") for r in rows(browser, ".thread-row")] == [str(MAIN), "7"]

    row(browser, "app.worker_loop").click()
    assert "no return was recorded" in text_of(browser, "detail-note")
    assert rows(browser, '.call-row[data-name="app.worker_loop"] .badge')[0].text == "no return"
    row(browser, "app.run").click()
    assert "before recording started" in text_of(browser, "detail-note")
    assert text_of(browser, "detail-return") == "1"
    assert page_errors(browser) == []


def _empty(b: TraceBuilder) -> None:
    pass


def _marks_only(b: TraceBuilder) -> None:
    b.mark("start_test", "pytest", test_name="t::a")
    b.mark("end_test", "pytest", test_name="t::a")


@pytest.mark.parametrize("fill, marks", [(_empty, 0), (_marks_only, 2)], ids=["empty", "marks-only"])
def test_pages_without_calls_start_cleanly(browser, tmp_path, fill, marks):
    b = TraceBuilder()
    fill(b)
    path = tmp_path / "page.html"
    path.write_text(render_page([b.document()]), encoding="utf-8")
    open_page(browser, path)
    assert rows(browser, ".call-row") == []
    assert len(rows(browser, ".mark-row")) == marks
    browser.find_element("id", "search").send_keys("anything")
    browser.find_element("id", "zoom-in").click()
    time.sleep(0.3)  # the search waits for typing to pause
    assert browser.find_element("id", "search-count").text == "0 matches"
    assert page_errors(browser) == []


def test_calls_that_raised_or_were_resumed_say_so(browser, tmp_path):
    b = TraceBuilder()
    outer = b.call("shop.checkout", locals={"cart": ["tea"]})
    inner = b.call("shop.reserve", locals={"sku": "tea"})
    b.ret("shop.reserve", inner)["exception"] = {"type": "shop.OutOfStock", "message": "tea: wanted 3"}
    b.ret("shop.checkout", outer)["exception"] = {"type": None, "message": None}
    b.record("call", "shop.stock", "frm_gen")["resumed"] = True
    b.ret("shop.stock", "frm_gen", value=3)
    path = tmp_path / "raised.html"
    path.write_text(render_page([b.document()]), encoding="utf-8")
    open_page(browser, path)

    reserve = row(browser, "shop.reserve")
    assert reserve.find_element("css selector", ".badge.raised").text == "raised shop.OutOfStock"
    reserve.click()
    assert text_of(browser, "detail-exception") == "shop.OutOfStock: tea: wanted 3"
    assert browser.find_elements("id", "detail-return") == []
    row(browser, "shop.checkout").click()
    assert text_of(browser, "detail-exception") == "an exception (which one was not recorded)"
    stock = row(browser, "shop.stock")
    assert [badge.text for badge in stock.find_elements("css selector", ".badge")] == ["resumed"]
    stock.click()
    assert text_of(browser, "detail-return") == "3"
    assert "resumed" in text_of(browser, "detail-note")
    assert page_errors(browser) == []


def test_a_page_that_leaves_calls_and_values_out_says_so(browser, tmp_path):
    b = TraceBuilder()
    with b.calling("shop.main", returns=0):
        b.mark("trace_cut", calls_left_out=500, records_left_out=1000, reason="records", limit=5000)
        for batch in range(4):
            with b.calling("shop.batch", {"batch": batch}, returns=batch):
                for item in range(10):
                    with b.calling("shop.item", {"item": item}, returns=item):
                        pass
    path = tmp_path / "limited.html"
    # main, 4 batches and the first 9 items; values while 300 bytes last.
    path.write_text(render_page([b.document()], node_limit=14, value_bytes=300), encoding="utf-8")
    open_page(browser, path)
    notes = text_of(browser, "notes")
    assert "Recording cut this trace short: cut at 5,000 records: 500 later calls were left out." in notes
    assert "This page leaves out 31 calls, the values of" in notes
    assert "velk export writes the whole trace" in notes
    badges = [r.find_element("css selector", ".badge").text for r in rows(browser, '.call-row[data-name="shop.batch"]')]
    assert badges == ["+1 call not in this page"] + ["+10 calls not in this page"] * 3
    row(browser, "shop.main").click()
    assert text_of(browser, "detail-name") == "shop.main"
    last = rows(browser, '.call-row[data-name="shop.batch"]')[-1]
    last.find_element("css selector", ".name").click()
    assert "leaves out the values of this call" in text_of(browser, "details")
    assert page_errors(browser) == []
