"""Headless Chromium for the dashboard's browser tests: the browser and page fixtures and the
helpers that read what a page drew. Importing it skips the importing module, with the reason,
where no browser or no driver could be installed."""

import os
import shutil
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("MOLVEX_BUILD_DIR", ROOT / "build"))
SHOTS = BUILD / "screenshots"
CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")

playwright_api = pytest.importorskip(
    "playwright.sync_api", reason="Python playwright is not installed (tools/setup.sh installs it)"
)
if not CHROMIUM:
    pytest.skip("no chromium browser on this machine (tools/setup.sh installs Debian's chromium)", allow_module_level=True)


@pytest.fixture(scope="module")
def browser():
    with playwright_api.sync_playwright() as p:
        try:
            b = p.chromium.launch(executable_path=CHROMIUM, args=["--no-sandbox"])
        except Exception as e:  # noqa: BLE001 - any launch failure means no usable browser
            pytest.skip(f"chromium could not be started: {e}")
        yield b
        b.close()


@pytest.fixture()
def page(browser):
    context = browser.new_context(viewport={"width": 1440, "height": 900})
    pg = context.new_page()
    pg.errors = []
    # A failed request also shows in the console; the ones a test expects (a 404 for a forgotten
    # task) are told apart by their status, which is recorded for every query the server fails.
    pg.on("console", lambda m: pg.errors.append(m.text) if m.type == "error" and "Failed to load resource" not in m.text else None)
    pg.on("pageerror", lambda e: pg.errors.append(str(e)))
    pg.on("response", lambda r: pg.errors.append(f"{r.status} {r.url}") if "/api/" in r.url and r.status >= 500 else None)
    yield pg
    context.close()


def shot(pg, name):
    SHOTS.mkdir(parents=True, exist_ok=True)
    pg.screenshot(path=str(SHOTS / f"{name}.png"), full_page=True)


def wait_connected(pg, state="Connected", timeout=15000):
    pg.wait_for_function("s => document.querySelector('.conn').textContent.includes(s)", arg=state, timeout=timeout)


def colour_pixels(pg, selector, rgb):
    """How many pixels of the canvas at `selector` are drawn in the colour `rgb`: a chart that
    only says it waits for data draws none in its series colours."""
    return pg.evaluate(
        """([sel, rgb]) => { const c = document.querySelector(sel), d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
             let n = 0; for (let i = 0; i < d.length; i += 4)
               if (Math.abs(d[i] - rgb[0]) < 10 && Math.abs(d[i + 1] - rgb[1]) < 10 && Math.abs(d[i + 2] - rgb[2]) < 10 && d[i + 3] > 200) n++;
             return n; }""",
        [selector, rgb],
    )
