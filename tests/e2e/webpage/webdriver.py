"""A small client of chromedriver's W3C WebDriver HTTP API, for the page's browser test.

Starts Debian's chromedriver on a port of its choosing, opens one headless Chromium session and
offers what the test needs: navigate, find, type, click, run a script, screenshots. Every wait
has a bound and fails with what it waited for.
"""

import base64
import json
import os
import re
import select
import subprocess
import time
import urllib.error
import urllib.request

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
# The W3C key of a web element in the protocol's JSON.
ELEMENT = "element-6066-11e4-a52e-4f735466cecf"


class WebDriverError(AssertionError):
    pass


def wait_until(condition, bound, what, step=0.05):
    """condition() until it returns something true, for at most bound seconds."""
    deadline = time.monotonic() + bound
    while True:
        got = condition()
        if got:
            return got
        if time.monotonic() > deadline:
            raise AssertionError(f"{what}: not within {bound:.0f} s")
        time.sleep(step)


class Browser:
    def __init__(self, profile_dir, log_path, bound):
        for program in (CHROMIUM, CHROMEDRIVER):
            if not os.access(program, os.X_OK):
                raise AssertionError(
                    f"{program} is missing: install Debian's chromium and chromium-driver")
        self.bound = bound
        self.log = open(log_path, "w")
        self.driver = subprocess.Popen(
            [CHROMEDRIVER, "--port=0", f"--log-path={log_path}.driver"],
            stdout=subprocess.PIPE, stderr=self.log, text=True)
        self.base = "http://127.0.0.1:%d" % self._port()
        caps = {"capabilities": {"alwaysMatch": {
            "browserName": "chrome",
            "pageLoadStrategy": "normal",
            "goog:chromeOptions": {
                "binary": CHROMIUM,
                # --no-sandbox: Chromium's own sandbox needs a setuid helper or user
                # namespaces of its own, which the test's namespace does not give it.
                "args": ["--headless=new", "--no-sandbox", "--disable-gpu",
                         "--disable-dev-shm-usage", "--no-first-run",
                         "--disable-extensions", "--disable-background-networking",
                         "--disable-component-update", "--disable-sync",
                         "--window-size=1280,900", f"--user-data-dir={profile_dir}"],
            },
        }}}
        self.session = self._call("POST", "/session", caps)["sessionId"]
        self.prefix = f"/session/{self.session}"
        self._call("POST", self.prefix + "/timeouts",
                   {"implicit": 0, "pageLoad": int(bound * 1000), "script": int(bound * 1000)})

    def _port(self):
        deadline = time.monotonic() + self.bound
        seen = ""
        while time.monotonic() < deadline:
            ready, _, _ = select.select([self.driver.stdout], [], [], 0.2)
            if ready:
                line = self.driver.stdout.readline()
                if not line:
                    break
                seen += line
                m = re.search(r"started successfully on port (\d+)", line)
                if m:
                    return int(m.group(1))
            if self.driver.poll() is not None:
                break
        raise AssertionError(f"chromedriver did not start: {seen}")

    def _call(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=self.bound * 2) as r:
                answer = json.load(r)
        except urllib.error.HTTPError as e:
            answer = json.load(e)
            v = answer.get("value", {})
            raise WebDriverError(f"{method} {path}: {v.get('error')}: {v.get('message')}")
        return answer.get("value")

    def close(self):
        try:
            if getattr(self, "session", None):
                self._call("DELETE", self.prefix)
        finally:
            self.driver.terminate()
            try:
                self.driver.wait(timeout=self.bound)
            except subprocess.TimeoutExpired:
                self.driver.kill()
                self.driver.wait()
            self.log.close()

    # ---- the page ----
    def get(self, url):
        self._call("POST", self.prefix + "/url", {"url": url})

    def title(self):
        return self._call("GET", self.prefix + "/title")

    def script(self, source, *args):
        """Runs source as a function body with arguments; elements as Element."""
        wrapped = [{ELEMENT: a.id} if isinstance(a, Element) else a for a in args]
        return self._call("POST", self.prefix + "/execute/sync",
                          {"script": source, "args": wrapped})

    def find(self, css):
        found = self._call("POST", self.prefix + "/element",
                           {"using": "css selector", "value": css})
        return Element(self, found[ELEMENT])

    def wait_for(self, css, what=None):
        def present():
            try:
                e = self.find(css)
                return e if e.displayed() else None
            except WebDriverError:
                return None
        return wait_until(present, self.bound, what or f"an element {css} shown")

    def screenshot(self):
        return base64.b64decode(self._call("GET", self.prefix + "/screenshot"))


class Element:
    def __init__(self, browser, element_id):
        self.b = browser
        self.id = element_id
        self.path = f"{browser.prefix}/element/{element_id}"

    def click(self):
        self.b._call("POST", self.path + "/click", {})

    def clear(self):
        self.b._call("POST", self.path + "/clear", {})

    def type(self, text):
        self.b._call("POST", self.path + "/value", {"text": text})

    def text(self):
        return self.b._call("GET", self.path + "/text")

    def prop(self, name):
        return self.b._call("GET", self.path + f"/property/{name}")

    def displayed(self):
        return self.b._call("GET", self.path + "/displayed")

    def screenshot(self):
        return base64.b64decode(self.b._call("GET", self.path + "/screenshot"))
