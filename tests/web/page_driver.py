"""The web page in headless Chromium, for the browser rows: a small server for the build's
folders, the browser with a fake navigator.serial (fake_serial.js, the simulated instrument)
injected before the page's scripts, and the few looks and clicks the rows make."""
import functools
import http.server
import json
import os
import threading
import time

from selenium import webdriver
from selenium.webdriver.chrome.service import Service

STATE_FOLDER = "/persistent/state/zoconfig"


class Quiet(http.server.SimpleHTTPRequestHandler):
    extensions_map = {**http.server.SimpleHTTPRequestHandler.extensions_map,
                      ".wasm": "application/wasm", ".js": "text/javascript"}

    def log_message(self, *args):
        pass


class Server:
    """Serves the wasm build folder (web/ is the page, web-demo/ holds the simulator)."""

    def __init__(self, root):
        self.root = root
        handler = functools.partial(Quiet, directory=root)
        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self.port = self.httpd.server_address[1]
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def url(self, path):
        return "http://127.0.0.1:%d/%s" % (self.port, path)

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


class Page:
    def __init__(self, server, fake=None, serial=True):
        """fake: the fake port's settings (fake_serial.js); serial=False: a browser without
        Web Serial."""
        options = webdriver.ChromeOptions()
        options.binary_location = "/usr/bin/chromium"
        for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--window-size=900,1000"):
            options.add_argument(arg)
        options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        self.server = server
        self.driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
        if serial:
            settings = {"simBase": "/web-demo/"}
            settings.update(fake or {})
            with open(os.path.join(server.root, "web-demo", "fake_serial.js")) as f:
                fake_js = f.read()
            source = "self.zoFakeSerialConfig = %s;\n%s" % (json.dumps(settings), fake_js)
        else:
            source = "delete Navigator.prototype.serial;"
        self.driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": source})

    def close(self):
        self.driver.quit()

    # ---- looks ------------------------------------------------------------------------------
    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def text(self, element_id):
        return self.js("const e = document.getElementById(arguments[0]);"
                       "return e.hidden ? '' : e.textContent;", element_id)

    def enabled(self, element_id):
        return not self.js("return document.getElementById(arguments[0]).disabled", element_id)

    def until(self, look, what, seconds=15):
        end = time.time() + seconds
        while time.time() < end:
            value = look()
            if value:
                return value
            time.sleep(0.03)
        raise AssertionError("waited %d s for %s; page says: %s" % (seconds, what, self.summary()))

    def summary(self):
        return json.dumps({i: self.text(i) for i in (
            "page-state", "conf-flags", "conf-problem", "instrument-state", "instrument-problem",
            "box-text", "last-visit")})

    def wire(self):
        return self.js("return self.zoFakeSerialWire || []")

    def box_open(self):
        return self.js("return document.getElementById('box').open")

    def read_file(self, path):
        return self.js("try { return new TextDecoder().decode(window.zoModule.FS.readFile(arguments[0])); }"
                       " catch (e) { return null; }", path)

    def audit(self):
        text = self.read_file(STATE_FOLDER + "/audit.log") or ""
        return [json.loads(line) for line in text.splitlines() if line.strip()]

    # ---- steps ------------------------------------------------------------------------------
    def open(self):
        self.driver.get(self.server.url("web/index.html"))
        self.until(lambda: self.js("return document.getElementById('page-state').dataset.state")
                   in ("ready", "failed"), "the page to start")

    def click(self, element_id):
        self.js("document.getElementById(arguments[0]).click()", element_id)

    def box(self, seconds=15):
        """Waits for the page's dialog and returns its text (it stays open)."""
        self.until(self.box_open, "a dialog", seconds)
        return self.text("box-text")

    def answer(self, button="box-ok"):
        self.click(button)
        self.until(lambda: not self.box_open(), "the dialog to close")

    def choose_instrument(self):
        self.click("choose")
        self.until(lambda: self.enabled("apply") or self.text("instrument-problem") or self.box_open(),
                   "the instrument to sign on")

    def choose_file(self, input_id, name, text):
        """The user picks a file in a file input."""
        self.js("const dt = new DataTransfer(); dt.items.add(new File([arguments[1]], arguments[0]));"
                "const input = document.getElementById(arguments[2]); input.files = dt.files;"
                "input.dispatchEvent(new Event('change'));", name, text, input_id)

    def apply(self):
        self.click("apply")
        return self.box()
