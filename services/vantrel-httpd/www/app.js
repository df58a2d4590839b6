// The device's web page: log in, browse the parameter tree that the schema describes, edit values
// in forms that hold the schema's constraints, send the edits as one change set (rolled back
// unless confirmed in time) and watch the values change live through the event stream.
//
// Everything goes through the HTTP API under api/v1 (relative, so the page also works behind a
// proxy under another path). The session's token lives in this page's memory only: it is sent
// as a bearer token, never stored, and no cookie is ever used. Text from the device is put into
// the page as text (textContent, value), never as markup.
"use strict";

const API = "api/v1/";

const state = {
  token: null,
  user: null,
  schema: new Map(),   // name -> schema entry
  values: new Map(),   // name -> text on the device
  edits: new Map(),    // name -> text typed, not yet sent
  creates: [],         // {group, template} of instances to make, not yet sent
  deletes: new Set(),  // instances to delete, not yet sent
  errors: new Map(),   // name -> message shown next to the field
  rows: new Map(),     // name -> row element of the shown group
  position: null,      // the watch position of the values shown, for If-Match
  group: null,         // prefix of the group shown
  events: null,        // the EventSource
  pending: null,       // {id, deadline, timer} of a change set awaiting its confirm
};

const $ = (id) => document.getElementById(id);

function el(tag, props, ...children) {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(props || {})) {
    if (k === "class") node.className = v;
    else if (k.startsWith("data-")) node.setAttribute(k, v);
    else node[k] = v;
  }
  for (const c of children) node.append(c);
  return node;
}

// ---- the API ----------------------------------------------------------------------------------

class ApiError extends Error {
  constructor(status, body) {
    const e = (body && body.error) || {};
    super(e.message || `HTTP ${status}`);
    this.status = status;
    this.code = e.code || null;
    this.name_ = e.name || null;
    this.faults = (body && body.faults) || null;
    this.retryAfter = null;
  }
}

async function api(method, path, body, headers) {
  const h = Object.assign({}, headers);
  if (state.token) h["Authorization"] = "Bearer " + state.token;
  if (body !== undefined) h["Content-Type"] = "application/json";
  const r = await fetch(API + path, {
    method,
    headers: h,
    body: body === undefined ? undefined : JSON.stringify(body),
    credentials: "omit",
    cache: "no-store",
  });
  let data = null;
  const text = await r.text();
  if (text) {
    try { data = JSON.parse(text); } catch (_) { data = null; }
  }
  if (!r.ok) {
    const err = new ApiError(r.status, data);
    err.retryAfter = r.headers.get("Retry-After");
    if (r.status === 401 && state.token && path !== "login") sessionEnded();
    throw err;
  }
  return { data, etag: r.headers.get("ETag") };
}

const quoteName = (name) => name.split("/").map(encodeURIComponent).join("/");

// ---- logging in and out -----------------------------------------------------------------------

async function login(ev) {
  ev.preventDefault();
  const user = $("login-user").value;
  const password = $("login-password").value;
  const msg = $("login-error");
  msg.textContent = "";
  if (!user || !password) {
    msg.textContent = "Enter a user name and a password.";
    return;
  }
  $("login-submit").disabled = true;
  try {
    const { data } = await api("POST", "login", { user, password });
    state.token = data.token;
    state.user = data.user || user;
    $("login-password").value = "";
    await start();
  } catch (e) {
    if (e.status === 401) msg.textContent = "Wrong user name or password.";
    else if (e.status === 429)
      msg.textContent = `Too many failed logins: try again in ${e.retryAfter || "a few"} s.`;
    else msg.textContent = e.message;
  } finally {
    $("login-submit").disabled = false;
  }
}

async function logout() {
  try { await api("POST", "logout"); } catch (_) { /* the session ends here anyway */ }
  stop("Logged out.");
}

function sessionEnded() {
  stop("The session has ended: log in again.");
}

function stop(message) {
  if (state.events) state.events.close();
  if (state.pending) clearInterval(state.pending.timer);
  Object.assign(state, { token: null, user: null, events: null, pending: null, position: null });
  for (const m of [state.schema, state.values, state.edits, state.errors, state.rows, state.deletes]) m.clear();
  state.creates = [];
  $("app").hidden = true;
  $("changes").hidden = true;
  $("session").hidden = true;
  $("login").hidden = false;
  $("login-error").textContent = message || "";
  $("tree").replaceChildren();
  $("rows").replaceChildren();
  showTitle();
}

// ---- start: schema, values, events ------------------------------------------------------------

async function start() {
  const [{ data: schema }] = await Promise.all([api("GET", "schema/root"), loadValues()]);
  const entries = schema.entries || [schema];
  for (const e of entries) state.schema.set(e.name, e);
  $("login").hidden = true;
  $("app").hidden = false;
  $("changes").hidden = false;
  $("session").hidden = false;
  $("user").textContent = state.user;
  buildTree();
  showGroup(state.group && groupExists(state.group) ? state.group : firstGroup());
  showTitle();
  listen();
}

async function loadValues() {
  const { data, etag } = await api("GET", "values/root");
  state.values.clear();
  // A value the user may not read comes as null (with its error word): it stays unknown.
  for (const v of data.values || [data]) if (typeof v.value === "string") state.values.set(v.name, v.value);
  state.position = etag;
  return data;
}

// The title names the device: its host name and product, as far as the device has them.
function showTitle() {
  const host = state.values.get("root.Network.HostName");
  const product = state.values.get("root.Brand.ProdFullName");
  const device = [host, product].filter(Boolean).join(" \u2014 ") || location.host;
  document.title = state.token ? device : `Log in \u2014 ${location.host}`;
  $("device-title").textContent = state.token ? device : location.host;
}

function listen() {
  const url = `${API}events?prefix=root&access_token=${encodeURIComponent(state.token)}`;
  const es = new EventSource(url);
  state.events = es;
  const live = $("live");
  const show = (s) => { live.dataset.state = s; live.textContent = s; };
  show("connecting");
  es.onopen = () => show("live");
  es.onerror = () => {
    if (es.readyState !== EventSource.CLOSED) { show("reconnecting"); return; }
    show("offline");
    // The stream was refused. A read tells an ended session (401 ends it on the page) from a
    // stream the server could not give; then the values are read again and, a little later,
    // the stream asked for anew.
    if (state.events === es)
      loadValues().then(() => {
        for (const [name, row] of state.rows) fillRow(row, name);
        showTitle();
        setTimeout(() => { if (state.events === es && state.token) listen(); }, 3000);
      }, () => {});
  };
  const onEvent = (handler) => (m) => {
    if (m.lastEventId && state.position !== null) state.position = asPosition(m.lastEventId);
    let d = {};
    try { d = m.data ? JSON.parse(m.data) : {}; } catch (_) { d = {}; }
    handler(d);
  };
  es.addEventListener("set", onEvent((d) => valueChanged(d.name, d.value)));
  es.addEventListener("snapshot-end", onEvent(() => show("live")));
  es.addEventListener("invalidate", onEvent((d) => reread(d.name)));
  for (const t of ["gap", "epoch", "resync"]) es.addEventListener(t, onEvent(() => rereadAll()));
  for (const t of ["create", "delete"]) es.addEventListener(t, onEvent(() => reloadSchema()));
}

// An event id is the same watch position as an ETag; an ETag in quotes keeps its quotes.
function asPosition(id) {
  const quoted = typeof state.position === "string" && state.position.startsWith('"');
  return quoted ? `"${id}"` : id;
}

function valueChanged(name, value) {
  if (!name || typeof value !== "string") return;
  state.values.set(name, value);
  const row = state.rows.get(name);
  if (row) fillRow(row, name);
  if (name === "root.Network.HostName" || name === "root.Brand.ProdFullName") showTitle();
}

async function reread(name) {
  if (!name) return;
  try {
    const { data } = await api("GET", "values/" + quoteName(name));
    for (const v of data.values || [data]) valueChanged(v.name, v.value);
  } catch (_) { /* it may be gone; a later event says so */ }
}

async function rereadAll() {
  try {
    await loadValues();
    for (const [name, row] of state.rows) fillRow(row, name);
    showTitle();
  } catch (_) { /* reported by the call that needs it */ }
}

async function reloadSchema() {
  try {
    const [{ data }] = await Promise.all([api("GET", "schema/root"), loadValues()]);
    state.schema.clear();
    for (const e of data.entries || [data]) state.schema.set(e.name, e);
    buildTree();
    showGroup(groupExists(state.group) ? state.group : firstGroup());
    showTitle();
  } catch (_) { /* reported by the call that needs it */ }
}

// ---- the tree ---------------------------------------------------------------------------------

const isParam = (e) => e.kind === "parameter";
const parentOf = (name) => name.slice(0, name.lastIndexOf("."));

// Groups are what the schema lists as groups and every prefix of a parameter's name.
function groups() {
  const all = new Set();
  for (const e of state.schema.values()) {
    let g = isParam(e) ? parentOf(e.name) : e.name;
    while (g.includes(".")) { all.add(g); g = parentOf(g); }
  }
  return [...all].sort();
}

const groupExists = (g) => g !== null && groups().includes(g);
const firstGroup = () => groups()[0] || null;

function buildTree() {
  const all = groups();
  const lists = new Map([["root", el("ul")]]);
  for (const g of all) {
    const link = el("a", { href: "#" + g, textContent: g.slice(g.lastIndexOf(".") + 1),
                           title: g, "data-group": g });
    const kind = (state.schema.get(g) || {}).kind;
    if (kind) link.dataset.kind = kind;
    link.addEventListener("click", (ev) => { ev.preventDefault(); showGroup(g); });
    const item = el("li", {}, link);
    const children = el("ul");
    item.append(children);
    lists.set(g, children);
    (lists.get(parentOf(g)) || lists.get("root")).append(item);
  }
  for (const [g, ul] of lists) if (g !== "root" && !ul.firstChild) ul.remove();
  $("tree").replaceChildren(lists.get("root"));
}

// The panel shows the parameters directly in the group, then those of each group below it.
function showGroup(g) {
  state.group = g;
  state.rows.clear();
  for (const a of $("tree").querySelectorAll("a"))
    a.classList.toggle("current", a.dataset.group === g);
  $("group-title").textContent = g || "";
  const rows = $("rows");
  rows.replaceChildren();
  if (!g) return;
  // The group's own parameters first, then each group below it in name order.
  const key = (e) => [parentOf(e.name) === g ? "" : parentOf(e.name), e.name];
  const params = [...state.schema.values()].filter((e) => isParam(e) && e.name.startsWith(g + "."))
    .sort((a, b) => {
      const [ka, kb] = [key(a), key(b)];
      return ka[0] !== kb[0] ? (ka[0] < kb[0] ? -1 : 1) : ka[1] < kb[1] ? -1 : ka[1] > kb[1] ? 1 : 0;
    });
  let heading = null;
  for (const e of params) {
    const sub = parentOf(e.name);
    if (sub !== heading) {
      heading = sub;
      if (sub !== g) rows.append(el("h3", { textContent: sub.slice(g.length + 1) }));
    }
    rows.append(makeRow(e));
  }
  if (!params.length) rows.append(el("p", { textContent: "No parameters here." }));
  instanceControls(g, rows);
}

// A dynamic group offers a new instance of each of its templates; an instance offers its own
// deletion. Both wait in the change set like the edits.
function instanceControls(g, rows) {
  const entry = state.schema.get(g) || {};
  const access = entry.access || {};
  const box = el("div", { class: "instances" });
  if (entry.kind === "dynamic-group" && access.create !== false && (entry.templates || []).length) {
    const pick = el("select", { id: "instance-template", title: "template" });
    for (const t of entry.templates) pick.append(el("option", { value: t, textContent: t }));
    const add = el("button", { type: "button", id: "add-instance", textContent: "Add an instance" });
    add.addEventListener("click", () => {
      state.creates.push({ group: g, template: pick.value });
      showGroup(g);
      showEdits();
    });
    box.append(el("label", { htmlFor: pick.id, textContent: "New instance of " }), pick, add);
    state.creates.forEach((c, i) => {
      if (c.group !== g) return;
      const drop = el("button", { type: "button", class: "drop", textContent: "\u00d7",
                                  title: "do not add it" });
      drop.addEventListener("click", () => { state.creates.splice(i, 1); showGroup(g); showEdits(); });
      box.append(el("p", { class: "to-create" }, `To add: an instance of ${c.template} `, drop));
    });
  }
  if (entry.kind === "instance" && access.delete !== false) {
    const marked = state.deletes.has(g);
    const del = el("button", { type: "button", id: "delete-instance",
                               textContent: marked ? "Keep this instance" : "Delete this instance" });
    del.addEventListener("click", () => {
      if (state.deletes.has(g)) state.deletes.delete(g);
      else state.deletes.add(g);
      showGroup(g);
      showEdits();
    });
    box.append(del);
    if (marked) box.append(el("p", { class: "to-delete", textContent: `To delete: ${g}` }));
  }
  if (box.firstChild) rows.append(box);
}

// ---- the form of one parameter ----------------------------------------------------------------

// "0-100", "0,90,180,270", "5-": intervals separated by blanks and commas; null when unreadable.
function parseRange(text) {
  const out = [];
  const re = /\s*([+-]?\d+)\s*(?:(-)\s*([+-]?\d+)?)?[\s,]*/y;
  let m;
  while (re.lastIndex < text.length && (m = re.exec(text)) !== null) {
    const lo = Number(m[1]);
    out.push([lo, m[2] ? (m[3] === undefined ? Infinity : Number(m[3])) : lo]);
  }
  return out.length && re.lastIndex >= text.length ? out : null;
}

// The intervals of a range constraint: its list when the schema gives one, else its text.
function intervals(c) {
  if (Array.isArray(c.intervals))
    return c.intervals.map((i) => [Number(i.min), i.max === null || i.max === undefined ? Infinity : Number(i.max)]);
  return c.range !== undefined && c.range !== null ? parseRange(String(c.range)) : null;
}

const bytes = (v) => new TextEncoder().encode(v).length;

const rangeText = (r) => r.map(([lo, hi]) => lo === hi ? `${lo}` :
                                hi === Infinity ? `${lo} or more` : `${lo}\u2013${hi}`).join(", ");

function ipv4(v) {
  const parts = v.split(".");
  return parts.length === 4 && parts.every((p) => /^\d{1,3}$/.test(p) && Number(p) <= 255);
}

// What the form holds a value to: its type and the schema's constraint. Null: acceptable.
function check(entry, v) {
  const c = entry.constraint || {};
  switch (entry.type) {
    case "int":
      if (!/^[+-]?\d+$/.test(v.trim())) return "Not an integer.";
      break;
    case "ip":
      if (!ipv4(v)) return "Not an IPv4 address (four numbers 0\u2013255 with dots).";
      break;
    case "ipaddr":
      if (!(v.includes(":") ? /^[0-9a-fA-F:.]+$/.test(v) && v.split(":").length > 2 : ipv4(v)))
        return "Not an IP address.";
      break;
    case "eth_addr":
      if (!/^[0-9a-fA-F]{1,2}(:[0-9a-fA-F]{1,2}){5}$/.test(v))
        return "Not an Ethernet address (six hex numbers with colons).";
      break;
  }
  const r = intervals(c);
  if (r) {
    const n = Number(v.trim());
    if (!r.some(([lo, hi]) => n >= lo && n <= hi)) return `Allowed: ${rangeText(r)}.`;
  }
  if (Array.isArray(c.options) && !c.options.includes(v))
    return `Allowed: ${c.options.join(", ")}.`;
  if (c.maxlen !== undefined && c.maxlen !== null && bytes(v) > Number(c.maxlen))
    return `At most ${c.maxlen} bytes.`;
  if (c.minlen !== undefined && c.minlen !== null && bytes(v) < Number(c.minlen))
    return `At least ${c.minlen} bytes.`;
  return null;
}

function makeRow(e) {
  const name = e.name;
  const access = e.access || {};
  const c = e.constraint || {};
  const id = "p-" + name;
  let input;
  if (Array.isArray(c.options)) {
    input = el("select");
    for (const o of c.options) {
      const label = e.labels && e.labels[o] ? `${e.labels[o]} (${o})` : o;
      input.append(el("option", { value: o, textContent: label }));
    }
  } else if (e.type === "bool") {
    input = el("select");
    for (const o of ["true", "false"]) input.append(el("option", { value: o, textContent: o }));
  } else {
    input = el("input", { type: e.write_only ? "password" : "text", spellcheck: false });
    if (e.type === "int") input.inputMode = "numeric";
    if (c.maxlen !== undefined && c.maxlen !== null) input.maxLength = Number(c.maxlen);
    const r = intervals(c);
    if (r) input.placeholder = rangeText(r);
    if (e.write_only) { input.placeholder = "write-only: type to replace"; input.autocomplete = "new-password"; }
  }
  input.id = id;
  input.name = name;
  const writable = access.write !== false && !e.constant;
  input.disabled = !writable;
  const label = el("label", { htmlFor: id, textContent: name.slice(name.lastIndexOf(".") + 1),
                               title: name });
  const unit = el("span", { class: "unit", textContent: e.unit || "" });
  const note = el("span", { class: "note" });
  const error = el("span", { class: "error", id: id + "-error", role: "alert" });
  input.setAttribute("aria-describedby", error.id);
  const hint = [e.description, e.default === "" ? "empty by default" : typeof e.default === "string" ? `default ${e.default}` : "",
                !writable ? "read-only for you" : "",
                e.out_of_range === "corrected" ? "out-of-range values are moved to the nearest bound" : ""]
    .filter(Boolean).join("; ");
  const row = el("div", { class: "param", "data-name": name }, label,
                 el("span", { class: "field" }, input, unit), note, error);
  if (hint) row.append(el("small", { class: "hint", textContent: hint }));
  input.addEventListener(input.tagName === "SELECT" ? "change" : "input", () => edited(name, input));
  state.rows.set(name, row);
  fillRow(row, name);
  return row;
}

// Puts the device's value and this row's edit and error into the row.
function fillRow(row, name) {
  const entry = state.schema.get(name) || {};
  const input = row.querySelector("input, select");
  const known = state.values.has(name);
  const value = known ? state.values.get(name) : "";
  row.dataset.value = value;
  if (!known && !entry.write_only) input.placeholder = "not readable";
  const edit = state.edits.get(name);
  const shown = edit !== undefined ? edit : entry.write_only ? "" : value;
  if (input.value !== shown) input.value = shown;
  if (input.tagName === "SELECT" && input.value !== shown) {
    // A value the schema does not list (the device holds it all the same) is shown as it is.
    input.append(el("option", { value: shown, textContent: shown }));
    input.value = shown;
  }
  row.classList.toggle("edited", edit !== undefined);
  row.querySelector(".note").textContent =
    edit !== undefined && !entry.write_only ? `on the device: ${value}` : "";
  const err = state.errors.get(name) || "";
  row.classList.toggle("invalid", err !== "");
  input.setAttribute("aria-invalid", err !== "" ? "true" : "false");
  input.setCustomValidity(err);
  row.querySelector(".error").textContent = err;
}

function edited(name, input) {
  const entry = state.schema.get(name) || {};
  const v = input.value;
  const same = !entry.write_only && v === state.values.get(name);
  if (same || (entry.write_only && v === "")) state.edits.delete(name);
  else state.edits.set(name, v);
  const problem = same ? null : check(entry, v);
  if (problem) state.errors.set(name, problem);
  else state.errors.delete(name);
  const row = state.rows.get(name);
  if (row) fillRow(row, name);
  showEdits();
}

// ---- the change set ---------------------------------------------------------------------------

function showEdits() {
  const n = state.edits.size + state.creates.length + state.deletes.size;
  $("change-count").textContent = n === 0 ? "No changes" : n === 1 ? "1 change" : `${n} changes`;
  $("apply").disabled = n === 0 || state.pending !== null;
  $("discard").disabled = n === 0;
}

function status(text, kind) {
  const s = $("status");
  s.textContent = text;
  s.dataset.kind = kind || "info";
}

function discard() {
  state.edits.clear();
  state.creates = [];
  state.deletes.clear();
  if (state.group) showGroup(state.group);
  state.errors.clear();
  for (const [name, row] of state.rows) fillRow(row, name);
  showEdits();
  status("");
}

async function apply() {
  // The form's own check first: nothing is sent while a field holds a value it refuses.
  const bad = [];
  for (const [name, v] of state.edits) {
    const problem = check(state.schema.get(name) || {}, v);
    if (problem) { state.errors.set(name, problem); bad.push(name); }
  }
  if (bad.length) {
    for (const [name, row] of state.rows) fillRow(row, name);
    status(`Not sent: ${bad.length === 1 ? "one field holds" : bad.length + " fields hold"} a value the device does not take.`, "error");
    focusField(bad[0]);
    return;
  }
  const set = Object.fromEntries(state.edits);
  const body = { set };
  if (state.creates.length) body.create = state.creates.map((c) => ({ group: c.group, template: c.template }));
  if (state.deletes.size) body.delete = [...state.deletes];
  const confirm = $("use-confirm").checked;
  const seconds = Math.round(Number($("confirm-seconds").value));
  if (confirm) {
    if (!(seconds >= 5 && seconds <= 3600)) {
      status("The confirm time is 5 to 3600 seconds.", "error");
      return;
    }
    body.confirm_seconds = seconds;
  }
  $("apply").disabled = true;
  try {
    const data = await sendChangeSet(body);
    for (const [name, v] of state.edits)
      if (!(state.schema.get(name) || {}).write_only) state.values.set(name, v);
    state.edits.clear();
    state.errors.clear();
    state.creates = [];
    state.deletes.clear();
    for (const [name, row] of state.rows) fillRow(row, name);
    showTitle();
    if (body.create || body.delete) reloadSchema();
    if (data.pending) awaitConfirm(data.id, seconds);
    else status("Applied.", "ok");
  } catch (e) {
    refused(e);
  } finally {
    showEdits();
  }
}

// The change set goes with the position of the values shown (If-Match). The position covers
// every parameter, so when it has moved the values are read again: if none of the edited ones
// changed meanwhile the edits still stand on what the user saw, and the change set goes once
// more with the new position; otherwise the user sees the new values first.
async function sendChangeSet(body) {
  const edited = Object.keys(body.set);
  for (let attempt = 0; ; attempt++) {
    const seen = edited.map((n) => state.values.get(n));
    const headers = state.position ? { "If-Match": state.position } : {};
    try {
      return (await api("POST", "changesets", body, headers)).data;
    } catch (e) {
      if (e.status !== 412 || attempt > 0) throw e;
      await loadValues();
      for (const [name, row] of state.rows) fillRow(row, name);
      showTitle();
      if (edited.some((n, i) => state.values.get(n) !== seen[i])) throw e;
    }
  }
}

// Each fault goes next to its field; what names no field goes to the status line.
function refused(e) {
  if (e.status === 401) return;
  if (e.status === 412) {
    status("The device's values changed since they were shown: check them and apply again.", "error");
    return;
  }
  const faults = e.faults || (e.name_ ? [{ name: e.name_, message: e.message }] : []);
  // A parameter's fault goes beside its field; one of a group or instance to the status line.
  const atField = (f) => f.name && isParam(state.schema.get(f.name) || {});
  let shownAtField = 0;
  for (const f of faults) {
    if (!atField(f)) continue;
    state.errors.set(f.name, f.message || f.code || "Refused.");
    shownAtField++;
  }
  for (const [name, row] of state.rows) fillRow(row, name);
  const others = faults.filter((f) => !atField(f))
    .map((f) => (f.name ? `${f.name}: ` : "") + (f.message || f.code)).join("; ");
  const text = shownAtField ? `The device refused ${shownAtField === 1 ? "a value" : shownAtField + " values"}; nothing was written.`
                            : `Refused: ${e.message}`;
  status(others ? `${text} ${others}` : text, "error");
  const first = faults.find(atField);
  if (first) focusField(first.name);
}

function focusField(name) {
  if (!state.rows.has(name)) {
    const g = groups().filter((x) => name.startsWith(x + ".")).pop();
    if (g) showGroup(g);
  }
  const row = state.rows.get(name);
  if (row) row.querySelector("input, select").focus();
}

function awaitConfirm(id, seconds) {
  const deadline = Date.now() + seconds * 1000;
  const tick = () => {
    const left = Math.max(0, Math.ceil((deadline - Date.now()) / 1000));
    if (left === 0) {
      endPending();
      status("Not confirmed in time: the device rolls the change set back.", "error");
      return;
    }
    $("pending-text").textContent = `Applied. Confirm within ${left} s, or the device rolls it back.`;
  };
  state.pending = { id, timer: setInterval(tick, 500) };
  $("pending").hidden = false;
  $("pending").dataset.id = id;
  status("");
  tick();
  $("confirm").focus();
}

function endPending() {
  if (state.pending) clearInterval(state.pending.timer);
  state.pending = null;
  $("pending").hidden = true;
  showEdits();
}

async function settle(action) {
  if (!state.pending) return;
  const id = state.pending.id;
  try {
    await api("POST", `changesets/${encodeURIComponent(id)}/${action}`);
    endPending();
    status(action === "confirm" ? "Confirmed." : "Rolled back.", "ok");
  } catch (e) {
    if (e.status === 401) return;
    endPending();
    status(`${action === "confirm" ? "Not confirmed" : "Not rolled back"}: ${e.message}`, "error");
  }
}

// ---- wiring -----------------------------------------------------------------------------------

document.addEventListener("DOMContentLoaded", () => {
  $("login").addEventListener("submit", login);
  $("logout").addEventListener("click", logout);
  $("params").addEventListener("submit", (ev) => { ev.preventDefault(); apply(); });
  $("apply").addEventListener("click", apply);
  $("discard").addEventListener("click", discard);
  $("confirm").addEventListener("click", () => settle("confirm"));
  $("cancel").addEventListener("click", () => settle("cancel"));
  showTitle();
  $("login-user").focus();
});
