"""The device's web page in headless Chromium, against the device in a box.

Runs inside vantrel-sandbox, whose vantrel-httpd serves the page and the API in front of the real
vantreld and valstashd. A person's session, step by step: a refused login, a login, the tree and
the values as vantrelclient reads them for the same user, two edits sent as one change set and
confirmed, values the form refuses (nothing sent), values the server refuses once the form's
check is out of the way (each fault beside its field, nothing written), changes made with
vantrelclient appearing live, an instance of a dynamic group added and deleted, and logging
out. Each step keeps a screenshot under OUTDIR and, beside
it, what the page showed at that moment; the screenshot must be a real image of the page.

    browser_test.py OUTDIR
"""

import json
import os
import pwd
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import png  # noqa: E402
from webdriver import Browser, wait_until  # noqa: E402

SCALE = float(os.environ.get("VANTREL_TEST_BUILD_SCALE") or 1) * \
    float(os.environ.get("VANTREL_TEST_TIMEOUT_SCALE") or 1)
BOUND = 10 * SCALE

# What the page shows: the title, the group on screen, each row's name, the device's value, the
# field's text and the error beside it, the status line and the change bar.
SNAPSHOT = """
const rows = [...document.querySelectorAll('#rows .param')].map(r => ({
  name: r.dataset.name, value: r.dataset.value,
  field: r.querySelector('input, select').value,
  error: r.querySelector('.error').textContent,
  invalid: r.classList.contains('invalid'), edited: r.classList.contains('edited')}));
return {title: document.title, group: document.getElementById('group-title').textContent,
        rows, status: document.getElementById('status').textContent,
        live: document.getElementById('live').dataset.state,
        changes: document.getElementById('change-count').textContent,
        pending: !document.getElementById('pending').hidden,
        login: !document.getElementById('login').hidden,
        loginError: document.getElementById('login-error').textContent};
"""

# The change sets the page has sent so far, from the browser's own record of its requests.
CHANGESET_POSTS = """
return performance.getEntriesByType('resource')
  .filter(e => /\\/api\\/v1\\/changesets$/.test(new URL(e.name).pathname)).length;
"""


# Values the form refuses by the schema (a range, the parameter's type) and what it says beside
# the field, in rounds of edits sent together.
FORM_REFUSALS = [
    [("root.Image.I0", "root.Image.I0.Appearance.Compression", "150", "Allowed: 0\u2013100."),
     ("root.Image.I0", "root.Image.I0.Appearance.Rotation", "45", "Allowed: 0, 90, 180, 270."),
     ("root.Network", "root.Network.MTU", "100", "Allowed: 576\u20139000."),
     ("root.Network", "root.Network.IPAddress", "300.1.2.3",
      "Not an IPv4 address (four numbers 0\u2013255 with dots)."),
     ("root.Network", "root.Network.Filter.AllowedMAC", "00:40:8c",
      "Not an Ethernet address (six hex numbers with colons)."),
     ("root.Network", "root.Network.IPv6.Address", "fe80::zz", "Not an IP address.")],
    [("root.Image.I0", "root.Image.I0.Appearance.Compression", "1e2", "Not an integer.")],
]


def client(*args, uid=None, check=True):
    cmd = ["vantrelclient"] + (["--uid", str(uid)] if uid is not None else []) + list(args)
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=BOUND)
    if check and r.returncode != 0:
        raise AssertionError(f"{' '.join(cmd)}: status {r.returncode}: {r.stderr.strip()}")
    return r


def device_values(names, uid):
    """What vantrelclient reads for the user, name by name."""
    out = json.loads(client("--json", "get", *names, uid=uid).stdout)
    items = out if isinstance(out, list) else out.get("values", [out])
    return {i["name"]: i["value"] for i in items}


class Session:
    def __init__(self, browser, outdir):
        self.b = browser
        self.outdir = outdir
        self.shots = 0

    def snapshot(self):
        return self.b.script(SNAPSHOT)

    def row(self, name):
        rows = {r["name"]: r for r in self.snapshot()["rows"]}
        if name not in rows:
            raise AssertionError(f"{name} is not on the page (it shows {sorted(rows)})")
        return rows[name]

    def shot(self, label, check):
        """Screenshot and DOM at the same moment; check(dom) judges what the page showed."""
        self.shots += 1
        base = os.path.join(self.outdir, f"{self.shots:02d}-{label}")
        image = self.b.screenshot()
        dom = self.snapshot()
        with open(base + ".png", "wb") as f:
            f.write(image)
        with open(base + ".json", "w") as f:
            json.dump(dom, f, indent=1, ensure_ascii=False)
        png.check_not_blank(image, base + ".png", 1000, 600, 16)
        check(dom)
        return dom

    def field(self, name):
        return self.b.find(f'.param[data-name="{name}"] input, .param[data-name="{name}"] select')

    def open_group(self, group):
        self.b.wait_for(f'#tree a[data-group="{group}"]', f"{group} in the tree").click()
        wait_until(lambda: self.snapshot()["group"] == group, BOUND, f"the panel of {group}")

    def type_into(self, name, text):
        f = self.field(name)
        f.clear()
        f.type(text)


def expect(condition, message):
    if not condition:
        raise AssertionError(message)


def apply_and_confirm(b, s):
    b.find("#apply").click()
    b.wait_for("#confirm", "the confirm button of the change set")
    b.find("#confirm").click()
    wait_until(lambda: s.snapshot()["status"] == "Confirmed.", BOUND, "the confirm")


def run(outdir):
    url = os.environ["VANTREL_SANDBOX_URL"]
    user = os.environ["VANTREL_SANDBOX_WEB_USER"]
    password = os.environ["VANTREL_SANDBOX_WEB_PASSWORD"]
    uid = pwd.getpwnam(user).pw_uid
    host = "root.Network.HostName"
    product = "root.Brand.ProdFullName"
    compression = "root.Image.I0.Appearance.Compression"
    rotation = "root.Image.I0.Appearance.Rotation"
    ipaddr = "root.Network.IPAddress"
    mtu = "root.Network.MTU"

    work = tempfile.mkdtemp(prefix="vantrel-browser-")
    os.environ["HOME"] = work  # Chromium's caches and settings stay in the scratch directory
    b = Browser(os.path.join(work, "profile"), os.path.join(outdir, "chromium.log"), BOUND)
    try:
        s = Session(b, outdir)
        b.get(url)
        b.wait_for("#login-user", "the login form")
        s.shot("login", lambda d: (
            expect(d["login"], "the login form is not shown"),
            expect(d["title"].startswith("Log in"), f"title before login: {d['title']!r}")))

        # A wrong password: refused, said beside the form, no session.
        b.find("#login-user").type(user)
        b.find("#login-password").type(password + "-wrong")
        b.find("#login-submit").click()
        wait_until(lambda: b.find("#login-error").text(), BOUND, "the refused login's message")
        s.shot("login-refused", lambda d: (
            expect(d["login"], "a wrong password left the login form"),
            expect(d["loginError"] == "Wrong user name or password.",
                   f"refused login says {d['loginError']!r}")))

        # The right one: the tree, the title naming the device, the values as the CLI reads them.
        b.find("#login-password").clear()
        b.find("#login-password").type(password)
        b.find("#login-submit").click()
        b.wait_for('#tree a[data-group="root.Network"]', "the tree after logging in")
        s.open_group("root.Network")
        wait_until(lambda: s.snapshot()["live"] == "live", BOUND, "the event stream")
        start = device_values([host, product], uid)
        shown = s.shot("network", lambda d: expect(
            d["title"] == f"{start[host]} \u2014 {start[product]}", f"title {d['title']!r}"))
        names = [r["name"] for r in shown["rows"]]
        expect({host, ipaddr, mtu} <= set(names), f"root.Network shows {names}")
        cli = device_values(names, uid)
        for r in shown["rows"]:
            expect(r["value"] == cli[r["name"]] and r["field"] == cli[r["name"]],
                   f"{r['name']}: the page shows {r['field']!r}, vantrelclient reads "
                   f"{cli[r['name']]!r}")
        png.check_not_blank(s.field(host).screenshot(), "the host name field", 20, 10, 2)

        # Two edits in two groups, one change set, confirmed within its window.
        s.type_into(host, "web-camera")
        s.open_group("root.Image.I0")
        s.type_into(compression, "55")
        expect(s.snapshot()["changes"] == "2 changes", "two edits are not two changes")
        before = b.script(CHANGESET_POSTS)
        b.find("#apply").click()
        b.wait_for("#confirm", "the confirm button of the change set")
        expect(b.script(CHANGESET_POSTS) == before + 1, "the two edits were not one change set")
        written = device_values([host, compression], uid)
        expect(written == {host: "web-camera", compression: "55"},
               f"after apply the device holds {written}")
        s.shot("confirm-window", lambda d: (
            expect(d["pending"], "no confirm window"),
            expect(d["title"].startswith("web-camera"), f"title {d['title']!r}"),
            expect(s.row(compression)["value"] == "55", "the page does not show 55")))
        b.find("#confirm").click()
        wait_until(lambda: s.snapshot()["status"] == "Confirmed.", BOUND, "the confirm")
        records = json.loads(client("--json", "history").stdout)
        done = [r for r in records if r.get("result") == "confirmed"]
        expect(done, f"vantreld has no confirmed change set: {records}")
        sets = {e["name"]: e["new"] for r in records if r.get("id") == done[-1]["id"]
                for e in r.get("entries", []) if e.get("kind") == "set"}
        expect(sets.get(host) == "web-camera" and sets.get(compression) == "55",
               f"the confirmed change set holds {sets}")

        # Values the form refuses, round by round over two groups: each said beside its field,
        # nothing sent, nothing written.
        for number, refusals in enumerate(FORM_REFUSALS, 1):
            names = [name for _, name, _, _ in refusals]
            held = device_values(names, uid)
            for group, name, value, _ in refusals:
                if s.snapshot()["group"] != group:
                    s.open_group(group)
                s.type_into(name, value)
            before = b.script(CHANGESET_POSTS)
            b.find("#apply").click()
            wait_until(lambda: s.snapshot()["status"].startswith("Not sent"), BOUND,
                       "the form's refusal")
            for group in sorted({g for g, _, _, _ in refusals}, reverse=True):
                s.open_group(group)
                for g, name, value, message in refusals:
                    if g != group:
                        continue
                    row = s.row(name)
                    expect(row["error"] == message and row["invalid"],
                           f"beside {value!r} in {name}: {row['error']!r}, not {message!r}")
            if number == 1:
                s.shot("refused-by-form", lambda d: expect(
                    d["status"] == f"Not sent: {len(refusals)} fields hold a value the device "
                                   "does not take.", f"status {d['status']!r}"))
            expect(b.script(CHANGESET_POSTS) == before, "the form sent values it refuses")
            expect(device_values(names, uid) == held, "values the form refused reached the device")
            b.find("#discard").click()

        # Values the server refuses, with the form's check out of the way: both at once, each
        # fault beside its field, nothing written.
        b.script("window.check = () => null;")
        s.type_into(compression, "150")
        s.type_into(rotation, "45")
        b.find("#apply").click()
        wait_until(lambda: s.row(compression)["error"] and s.row(rotation)["error"], BOUND,
                   "the server's faults beside the fields")
        s.shot("refused-by-server", lambda d: (
            expect(s.row(compression)["invalid"] and s.row(rotation)["invalid"],
                   "the refused fields are not marked"),
            expect(s.row(compression)["error"] != "Allowed: 0\u2013100.",
                   "the fault beside 150 is the form's, not the server's"),
            expect(d["status"].startswith("The device refused 2 values"), f"status {d['status']!r}")))
        expect(device_values([compression, rotation], uid) == {compression: "55", rotation: "0"},
               "values the server refused reached the device")
        b.find("#discard").click()

        # Changes made with vantrelclient, legacy and mapped, appear without a reload.
        s.open_group("root.Network")
        client("set", host, "from-cli")
        client("set", mtu, "1400")
        wait_until(lambda: s.row(host)["field"] == "from-cli" and s.row(mtu)["field"] == "1400",
                   BOUND, "vantrelclient's changes on the page")
        s.shot("live", lambda d: (
            expect(d["title"].startswith("from-cli \u2014"), f"title {d['title']!r}"),
            expect(s.row(host)["value"] == "from-cli", "host name"),
            expect(s.row(mtu)["value"] == "1400", "MTU"),
            expect(d["live"] == "live", f"event stream {d['live']}")))

        # A change set rolled back from its confirm window: the device and the page go back.
        s.type_into(host, "short-lived")
        b.find("#apply").click()
        b.wait_for("#cancel", "the roll-back button of the change set")
        expect(device_values([host], uid) == {host: "short-lived"}, "the change set was not applied")
        b.find("#cancel").click()
        wait_until(lambda: s.snapshot()["status"] == "Rolled back.", BOUND, "the roll-back")
        expect(device_values([host], uid) == {host: "from-cli"}, "the device did not roll back")
        wait_until(lambda: s.row(host)["field"] == "from-cli", BOUND,
                   "the rolled-back value on the page")
        results = [r.get("result") for r in json.loads(client("--json", "history").stdout)]
        expect(results[-1:] == ["rolled-back"], f"the last change set records are {results}")

        # A new instance of a dynamic group from its template, then its deletion, each one
        # confirmed change set: vantrelclient and the tree follow.
        def instances():
            return set(client("groups", "root.Image").stdout.split())
        before = instances()
        s.open_group("root.Image")
        b.find("#add-instance").click()
        expect(s.snapshot()["changes"] == "1 change", "the new instance is not a change")
        apply_and_confirm(b, s)
        made = wait_until(lambda: instances() - before, BOUND, "the new instance in vantreld")
        expect(len(made) == 1, f"one instance asked for, {sorted(made)} made")
        instance = made.pop()
        b.wait_for(f'#tree a[data-group="{instance}"]', f"{instance} in the tree")
        s.open_group(instance)
        s.shot("instance-added", lambda d: expect(
            s.row(instance + ".Appearance.Rotation")["value"] == "0",
            f"{instance}'s rotation is not the template's 0"))
        b.find("#delete-instance").click()
        apply_and_confirm(b, s)
        wait_until(lambda: instances() == before, BOUND, f"{instance} gone from vantreld")
        wait_until(lambda: not b.script(
            "return !!document.querySelector(arguments[0]);", f'#tree a[data-group="{instance}"]'),
            BOUND, f"{instance} gone from the tree")

        # Logging out ends the session on the server too.
        token = b.script("return state.token;")
        b.find("#logout").click()
        b.wait_for("#login-user", "the login form after logging out")
        status = b.script("""
            return fetch('api/v1/values/root.Network.HostName',
                         {headers: {Authorization: 'Bearer ' + arguments[0]}}).then(r => r.status);
        """, token)
        expect(status == 401, f"the ended session's token still reads ({status})")
        s.shot("logged-out", lambda d: expect(d["login"] and d["rows"] == [], "still logged in"))
    finally:
        b.close()
        shutil.rmtree(work, ignore_errors=True)


def main():
    outdir = sys.argv[1]
    shutil.rmtree(outdir, ignore_errors=True)
    os.makedirs(outdir)
    started = time.monotonic()
    try:
        run(outdir)
    except AssertionError as e:
        print(f"FAIL: {e}", file=sys.stderr)
        print(f"screenshots and page states: {outdir}", file=sys.stderr)
        return 1
    print(f"PASS in {time.monotonic() - started:.1f} s; screenshots in {outdir}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
