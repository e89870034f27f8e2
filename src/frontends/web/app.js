// The page's script: it draws the page and moves bytes (the configuration file, backups, the
// port the user chose) to the program (zoconfig.wasm), which does everything else: the window's
// logic, the protocol, the write session and the texts of its boxes.
"use strict";
(function () {
  const kConfPath = "/zoconfig/Tolvane.conf";
  const kStateFolder = "/persistent/state/zoconfig";
  const $ = (id) => document.getElementById(id);
  let module = null;
  let busy = false;          // a call into the program is running: further clicks are ignored
  let closeAfter = false;    // the session is to end once the running call returns
  let instrumentOpen = false;
  let confReady = false;

  function setState(state) { $("page-state").dataset.state = state; $("page-state").textContent = ""; }
  function show(el, text) { el.textContent = text; el.hidden = !text; }

  // ---- The boxes: the page's own modal dialogs, awaited by the program -----------------------
  function dialog(kind, title, text, question) {
    const box = $("box");
    box.className = kind;
    $("box-title").textContent = title;
    $("box-text").textContent = text;
    $("box-ok").hidden = question;
    $("box-yes").hidden = !question;
    $("box-no").hidden = !question;
    return new Promise((resolve) => {
      const done = (answer) => () => {
        for (const id of ["box-ok", "box-yes", "box-no"]) $(id).onclick = null;
        box.oncancel = null;
        box.close();
        resolve(answer);
      };
      $("box-ok").onclick = done(true);
      $("box-yes").onclick = done(true);
      $("box-no").onclick = done(false);
      box.oncancel = (e) => { e.preventDefault(); if (question) done(false)(); else done(true)(); };
      box.showModal();
      (question ? $("box-no") : $("box-ok")).focus();
    });
  }

  const page = {
    box: (kind, title, text) => dialog(kind, title, text, false),
    ask: (title, text) => dialog("plain", title, text, true),
    setApplyEnabled(enabled) { $("apply").disabled = !enabled; },
    show(what, text) {
      switch (what) {
        case "conf-flags": $("conf-flags").textContent = text; show($("conf-problem"), ""); break;
        case "conf-problem": $("conf-flags").textContent = "-"; show($("conf-problem"), text); break;
        case "instrument":
          instrumentOpen = true;
          $("instrument-state").textContent = text;
          show($("instrument-problem"), "");
          break;
        case "problem": show($("instrument-problem"), text); break;
        case "last-visit": show($("last-visit"), text); break;
        case "serials":
          for (const serial of text.split("\n")) {
            const option = document.createElement("option");
            option.value = option.textContent = serial;
            $("serial").appendChild(option);
          }
          break;
        case "session":
          instrumentOpen = false;
          $("apply").disabled = true;
          $("instrument-state").textContent = "Session ended: the instrument was sent to low power " +
            "and the port closed. Choose the instrument to start again.";
          break;
      }
      refresh();
    },
  };

  function refresh() {
    const serial = "serial" in navigator;
    $("choose").disabled = !module || !serial || !confReady;
    $("undo").disabled = !instrumentOpen;
    $("restore-file").disabled = !instrumentOpen;
    $("end").disabled = !instrumentOpen;
  }

  // One call into the program at a time; a click meanwhile is ignored, as the window ignores a
  // click while its box is open.
  async function call(name, types, args) {
    if (busy || !module) return null;
    busy = true;
    document.body.classList.add("busy");
    try {
      return await module.ccall(name, "number", types || [], args || [], { async: true });
    } finally {
      busy = false;
      document.body.classList.remove("busy");
      await module.zoStorage.persist();
      refresh();
      if (closeAfter) { closeAfter = false; endSession(); }
    }
  }

  // ---- The configuration file -----------------------------------------------------------------
  async function takeConf(name, bytes) {
    module.FS.writeFile(kConfPath, bytes);
    $("conf-name").textContent = name;
    confReady = (await call("zo_page_conf", ["string"], [kConfPath])) === 1;
    if (!confReady) $("apply").disabled = true;
    refresh();
  }

  async function fetchConf() {
    try {
      const reply = await fetch("Tolvane.conf", { cache: "no-cache" });
      if (!reply.ok) throw new Error(reply.status + " " + reply.statusText);
      await takeConf("Tolvane.conf (beside this page)", new Uint8Array(await reply.arrayBuffer()));
    } catch (e) {
      show($("conf-problem"), "No Tolvane.conf was found beside this page (" + e.message +
        "): choose the configuration file or drop it here.");
    }
  }

  async function confFromFile(file) {
    if (!file || busy) return;
    await takeConf(file.name, new Uint8Array(await file.arrayBuffer()));
  }

  // ---- The instrument -------------------------------------------------------------------------
  async function chooseInstrument() {
    if (busy) return;
    const filters = $("all-ports").checked ? [] : [{ usbVendorId: 0x0403 }];
    let port;
    try {
      port = await navigator.serial.requestPort({ filters });
    } catch (e) {
      const words = e.name === "NotFoundError"
        ? "No port was chosen. Click \"Choose the instrument\" again and pick the instrument's " +
          "port; if it is not listed, tick \"show every serial port\"."
        : e.name === "SecurityError"
          ? "The browser does not allow this page to use serial ports (" + e.message + ")."
          : "The port could not be chosen (" + e.message + ").";
      show($("instrument-problem"), words);
      return;
    }
    if (instrumentOpen) await call("zo_page_close");
    instrumentOpen = false;
    module.zoSerial.choose(port);
    $("instrument-state").textContent = "Opening " + module.zoSerial.portName() + "\u2026";
    show($("instrument-problem"), "");
    const ok = await call("zo_page_open", ["string"], [$("serial").value]);
    if (ok !== 1 && !instrumentOpen) $("instrument-state").textContent = "No instrument signed on.";
  }

  function endSession() {
    if (busy) { closeAfter = true; return; }
    if (instrumentOpen) call("zo_page_close");
  }

  async function restoreFrom(file) {
    if (!file || busy) return;
    const path = "/tmp/restore.json";
    module.FS.writeFile(path, new Uint8Array(await file.arrayBuffer()));
    await call("zo_page_restore", ["string", "string"], [path, file.name]);
  }

  // ---- Downloads ------------------------------------------------------------------------------
  function download(name, bytes, type) {
    const url = URL.createObjectURL(new Blob([bytes], { type }));
    const a = document.createElement("a");
    a.href = url;
    a.download = name;
    document.body.appendChild(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(url), 10000);
  }

  function downloadBackup() {
    const folder = kStateFolder + "/backups";
    let newest = null;
    try {
      for (const name of module.FS.readdir(folder)) {
        if (!name.endsWith(".json")) continue;
        const time = module.FS.stat(folder + "/" + name).mtime.getTime();
        if (!newest || time >= newest.time) newest = { name, time };
      }
    } catch (e) { /* no folder yet */ }
    if (!newest) { dialog("plain", "Zoconfig", "No backup was saved on this page yet.", false); return; }
    download(newest.name, module.FS.readFile(folder + "/" + newest.name), "application/json");
  }

  function downloadLog() {
    const path = kStateFolder + "/audit.log";
    let bytes;
    try { bytes = module.FS.readFile(path); } catch (e) {
      dialog("plain", "Zoconfig", "No audit line was written on this page yet.", false);
      return;
    }
    download("zoconfig-audit.jsonl", bytes, "application/jsonl");
  }

  // ---- Start ----------------------------------------------------------------------------------
  // One page of this site at a time in a browser: each page keeps its own copy of the stored
  // backups and audit log, and saving one copy back would drop what another page saved meanwhile.
  // The lock is held while the page lives; false when another page holds it.
  function holdTheStorage() {
    if (!navigator.locks) return Promise.resolve(true);
    return new Promise((resolve) => {
      navigator.locks.request("zoconfig-storage", { ifAvailable: true }, (lock) => {
        resolve(lock !== null);
        return lock ? new Promise(() => {}) : undefined;
      }).catch(() => resolve(true));
    });
  }

  async function start() {
    if (!("serial" in navigator)) $("no-serial").hidden = false;
    $("choose").addEventListener("click", chooseInstrument);
    $("apply").addEventListener("click", () => call("zo_page_apply"));
    $("undo").addEventListener("click", () => call("zo_page_undo"));
    $("end").addEventListener("click", endSession);
    $("conf-file").addEventListener("change", (e) => { confFromFile(e.target.files[0]); e.target.value = ""; });
    $("restore-file").addEventListener("change", (e) => { restoreFrom(e.target.files[0]); e.target.value = ""; });
    $("download-backup").addEventListener("click", downloadBackup);
    $("download-log").addEventListener("click", downloadLog);
    document.addEventListener("dragover", (e) => { e.preventDefault(); document.body.classList.add("dragging"); });
    document.addEventListener("dragleave", () => document.body.classList.remove("dragging"));
    document.addEventListener("drop", (e) => {
      e.preventDefault();
      document.body.classList.remove("dragging");
      confFromFile(e.dataTransfer.files[0]);
    });
    // Leaving the page ends the session as the window's close does, as far as the browser lets
    // the low-power command go out before the page is gone.
    window.addEventListener("pagehide", endSession);
    if ("serial" in navigator) {
      navigator.serial.addEventListener("disconnect", (e) => {
        if (module) module.zoSerial.disconnected(e.target);
      });
    }
    // Offline once loaded: the service worker keeps the page, the program and Tolvane.conf.
    if ("serviceWorker" in navigator) navigator.serviceWorker.register("sw.js").catch(() => {});
    if (!(await holdTheStorage())) {
      setState("other-page");
      show($("instrument-problem"), "ZOConfig is open in another tab or window of this browser. " +
        "Close it there, then reload this page: two pages would each keep their own copy of " +
        "the backups and the audit log, and one could drop what the other saved.");
      return;
    }
    module = await ZOConfigModule({ zoPage: page });
    window.zoModule = module;  // for the browser tests' look at the files
    await call("zo_page_start");
    await fetchConf();
    refresh();
    setState("ready");
  }

  start().catch((e) => {
    setState("failed");
    show($("instrument-problem"), "The page could not start: " + e.message);
  });
})();
