#!/usr/bin/python3
"""The web page's rows in a real browser (headless Chromium), one row a run:
    rows.py --build <wasm build folder> [--native-bin <folder of zoconfig-cli>] ROW
Each row starts its own browser with a fresh profile (fresh storage) and a fake navigator.serial
whose port is the simulated instrument; `--list` prints the rows."""
import argparse
import json
import os
import subprocess
import sys
import tempfile

from page_driver import Page, Server

APPLIED = "Configuration successfully applied!"
APPLY_FAILED = ("Error! The function to set the ZORadiradez configuration caused an error and "
                "stopped before completion - sorry!")
WRITE = "26"  # the write command's first byte, as the wire shows it


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def writes(wire):
    return [w for w in wire if w.startswith(WRITE)]


def scenario(**instrument):
    return json.dumps({"devices": [{"serial": "KR7N2P64", "description": "ZORadiradez",
                                    "instrument": instrument}]})


def signed_on(page):
    page.open()
    page.choose_instrument()
    check(page.enabled("apply"), "Apply is not enabled: " + page.summary())


# ---- rows -----------------------------------------------------------------------------------
def row_apply_success(ctx):
    page = ctx.page()
    signed_on(page)
    check(page.text("conf-flags") == "flag 1 on, flag 2 off, flag 3 on, flag 4 on", page.summary())
    check(page.apply() == APPLIED, page.summary())
    page.answer()
    check(not page.enabled("apply"), "Apply stays enabled after the apply")
    check(len(writes(page.wire())) == 4, "four pieces written: %s" % page.wire())
    outcomes = [line["outcome"] for line in page.audit()]
    # The window's Apply writes all four pieces without a read-back.
    check(outcomes == ["writing", "written_unverified"], "audit: %s" % outcomes)
    check(page.read_file(page.audit()[-1]["backup"]) is not None, "the backup is in the store")


def protocol_fault_row(kind):
    def row(ctx):
        page = ctx.page({"scenario": scenario(faults=[{"command": 0x26, "occurrence": 2,
                                                       "kind": kind}])})
        signed_on(page)
        text = page.apply()
        check(text.startswith(APPLY_FAILED + "\n"), "the failure box with its cause: " + text)
        page.answer()
        # The window's Apply stops at the first failed piece: nothing after it is sent.
        check(len(writes(page.wire())) == 2, "writes: %s" % page.wire())
        check(page.audit()[-1]["outcome"] == "partly_written", "audit: %s" % page.audit())
        check(page.enabled("apply"), "Apply can be tried again")
    return row


def row_unplug_during_write(ctx):
    # Writes: sign-on, version, four reads, then the pieces: the 8th write is the second piece.
    page = ctx.page({"vanishAtWrite": 8})
    signed_on(page)
    text = page.apply()
    check(text.startswith(APPLY_FAILED), "the failure box: " + text)
    page.answer()
    check(len(writes(page.wire())) == 1, "one piece reached the instrument: %s" % page.wire())
    last = page.audit()[-1]
    check(last["outcome"] == "partly_written", "the truthful outcome: %s" % last)


def row_chooser_cancelled(ctx):
    page = ctx.page({"chooser": "cancel"})
    page.open()
    page.choose_instrument()
    check("No port was chosen" in page.text("instrument-problem"), page.summary())
    check(not page.enabled("apply") and page.wire() == [], "nothing sent")


def open_refused_row(error, words):
    """The port chosen, but the browser cannot open it: the window's box, then what to do."""
    def row(ctx):
        page = ctx.page({"openError": error})
        page.open()
        page.choose_instrument()
        check(page.box() == "USB Device not detected!", page.summary())
        page.answer()
        check(words in page.text("instrument-problem"), page.summary())
        check(page.wire() == [], "nothing sent")
    return row


def row_not_the_instrument(ctx):
    page = ctx.page({"scenario": scenario(signon=[""])})
    page.open()
    page.choose_instrument()
    check(page.box() == "USB Device present!, ZivOzo absent, restart app!", page.summary())
    page.answer()
    check("no ZIVOZO reply" in page.text("instrument-problem"), page.summary())
    check(not page.enabled("apply") and writes(page.wire()) == [], "nothing written")


def row_no_web_serial(ctx):
    page = ctx.page(serial=False)
    page.open()
    check("Chrome, Edge and Opera" in page.text("no-serial"), page.summary())
    check(not page.enabled("choose") and not page.enabled("apply"), "nothing to click")


def row_undo(ctx):
    page = ctx.page()
    signed_on(page)
    check(page.apply() == APPLIED, page.summary())
    page.answer()
    page.click("undo")
    question = page.box()
    check(question.startswith("Undo the last apply?"), question)
    page.answer("box-yes")
    text = page.box()
    check(text.startswith("The last apply is undone: the board data saved"), text)
    page.answer()
    # What the undo wrote back is what the apply's backup holds.
    backup = json.loads(page.read_file(page.audit()[1]["backup"]))["bytes"].upper()
    undone = writes(page.wire())[4:]
    check(undone, "the undo wrote")
    for w in undone:
        address = int(w[2:4], 16) + 256 * int(w[4:6], 16)
        check(w[8:] == backup[2 * address:2 * address + len(w) - 8],
              "the undo writes the backup's bytes at %d: %s" % (address, w))
    check(page.audit()[-1]["outcome"] == "restored", "audit: %s" % page.audit()[-1])


def row_restore_cli_backup(ctx):
    own = ctx.cli_backup("own.json", board=None)
    other = ctx.cli_backup("other.json", board=bytes([0x42]) * 128)
    page = ctx.page()
    signed_on(page)
    check(page.apply() == APPLIED, page.summary())
    page.answer()
    page.choose_file("restore-file", "other.json", other)
    text = page.box()
    check(text.startswith("Nothing was written: ") and "another instrument" in text, text)
    page.answer()
    check(len(writes(page.wire())) == 4, "the refusal wrote nothing")
    page.choose_file("restore-file", "own.json", own)
    text = page.box()
    check(text == "The board data of own.json is back on the instrument, read back and verified.",
          text)
    page.answer()
    check(page.audit()[-1]["outcome"] == "restored", "audit: %s" % page.audit()[-1])


def row_second_click_while_busy(ctx):
    page = ctx.page({"latencyMs": 16})
    signed_on(page)
    page.js("const b = document.getElementById('apply'); b.click(); b.click();"
            "setTimeout(() => b.click(), 30);")
    check(page.box() == APPLIED, page.summary())
    page.answer()
    check(len(writes(page.wire())) == 4, "one apply: %s" % page.wire())
    check([line["outcome"] for line in page.audit()] == ["writing", "written_unverified"],
          "one session: %s" % page.audit())


def row_reload_during_write(ctx):
    page = ctx.page({"latencyMs": 16})
    signed_on(page)
    page.click("apply")
    page.until(lambda: writes(page.wire()), "the first piece")
    page.driver.refresh()
    page.until(lambda: page.js("return document.getElementById('page-state').dataset.state")
               == "ready", "the page again")
    text = page.text("last-visit")
    check("was cut off" in text and "KR7N2P64" in text and "backup" in text, page.summary())


def row_storage_full(ctx):
    # The browser's storage refuses the backup: no byte goes to the instrument, and the page says
    # why beside the window's failure box.
    page = ctx.page()
    signed_on(page)
    page.js("const s = window.zoModule.zoStorage;"
            "s.persist = async () => { s.error = 'QuotaExceededError'; };")
    before = len(page.wire())
    check(page.apply().startswith(APPLY_FAILED), page.summary())
    page.answer()
    check(writes(page.wire()[before:]) == [], "nothing written: %s" % page.wire()[before:])
    check("storage could not keep the backup" in page.text("instrument-problem"), page.summary())


def row_second_page(ctx):
    # A second page of the site in the same browser waits for the first to be closed: the two
    # would each keep their own copy of the stored backups.
    page = ctx.page()
    signed_on(page)
    first = page.driver.current_window_handle
    page.driver.switch_to.new_window("tab")
    page.driver.get(page.server.url("web/index.html"))
    page.until(lambda: page.js("return document.getElementById('page-state').dataset.state")
               == "other-page", "the second page's refusal")
    check("open in another tab" in page.text("instrument-problem"), page.summary())
    check(not page.enabled("choose"), "the second page offers no instrument")
    page.driver.close()
    page.driver.switch_to.window(first)
    check(page.enabled("apply"), "the first page goes on: " + page.summary())


def row_end_session(ctx):
    page = ctx.page()
    signed_on(page)
    page.click("end")
    page.until(lambda: "Session ended" in page.text("instrument-state"), "the session's end")
    check(page.wire()[-1] in ("16", "2D"), "the low-power command last: %s" % page.wire())
    check(not page.enabled("apply"), "Apply disabled")


def row_conf_refused(ctx):
    page = ctx.page()
    page.open()
    page.choose_file("conf-file", "notes.txt", "<html>not a configuration</html>\r\n")
    page.until(lambda: page.text("conf-problem"), "the refusal")
    check(page.text("conf-problem").endswith("nothing will be written"), page.summary())
    check(not page.enabled("choose"), "no instrument can be chosen for it")


def row_serial_from_the_label(ctx):
    # Web Serial tells no serial number: the one the user picks is the instrument's in its
    # backups and audit lines, and a CLI backup of that instrument is its own.
    own = ctx.cli_backup("own.json", board=None, serial="USBZV-v2B")
    page = ctx.page()
    page.open()
    page.js("document.getElementById('serial').value = 'USBZV-v2B'")
    page.choose_instrument()
    check("serial number USBZV-v2B" in page.text("instrument-state"), page.summary())
    check(page.apply() == APPLIED, page.summary())
    page.answer()
    check(page.audit()[-1]["device"]["serial"] == "USBZV-v2B", "audit: %s" % page.audit()[-1])
    check(os.path.basename(page.audit()[-1]["backup"]).startswith("USBZV-v2B-"), "backup's name")
    page.choose_file("restore-file", "own.json", own)
    text = page.box()
    check(text.startswith("The board data of own.json is back on the instrument"), text)


def row_downloads(ctx):
    page = ctx.page()
    folder = os.path.join(ctx.scratch, "downloads")
    os.makedirs(folder)
    page.driver.execute_cdp_cmd("Browser.setDownloadBehavior",
                                {"behavior": "allow", "downloadPath": folder})
    signed_on(page)
    check(page.apply() == APPLIED, page.summary())
    page.answer()
    page.click("download-backup")
    page.click("download-log")
    names = page.until(lambda: sorted(n for n in os.listdir(folder)
                                      if not n.endswith(".crdownload")) if len(
        [n for n in os.listdir(folder) if not n.endswith(".crdownload")]) == 2 else None,
        "two downloads")
    backup_name = os.path.basename(page.audit()[-1]["backup"])
    check(names == sorted([backup_name, "zoconfig-audit.jsonl"]), "downloaded: %s" % names)
    with open(os.path.join(folder, backup_name)) as f:
        check(f.read() == page.read_file(page.audit()[-1]["backup"]), "the backup as stored")
    with open(os.path.join(folder, "zoconfig-audit.jsonl")) as f:
        lines = [json.loads(line) for line in f.read().splitlines()]
    check([line["outcome"] for line in lines] == ["writing", "written_unverified"],
          "the audit lines: %s" % lines)


def row_offline_after_first_visit(ctx):
    page = ctx.page()
    page.open()
    # The worker has kept the files once it is active; from the next load on it serves the page.
    page.driver.execute_async_script(
        "navigator.serviceWorker.ready.then(() => arguments[0]())")
    page.driver.refresh()
    check(page.js("return !!navigator.serviceWorker.controller"), "the worker serves the page")
    ctx.server.close()  # the host is gone
    ctx.server_closed = True
    page.driver.refresh()
    page.until(lambda: page.js("const e = document.getElementById('page-state');"
                               "return e && e.dataset.state === 'ready'"), "the page offline")
    check(page.text("conf-flags") == "flag 1 on, flag 2 off, flag 3 on, flag 4 on", page.summary())


def row_wire_same_as_cli(ctx):
    native = ctx.cli_wire()
    page = ctx.page()
    signed_on(page)
    check(page.apply() == APPLIED, page.summary())
    page.answer()
    page.click("end")
    page.until(lambda: "Session ended" in page.text("instrument-state"), "the session's end")
    check(page.wire() == native, "page %s\nCLI  %s" % (page.wire(), native))


def pictures(ctx, out):
    """The README's pictures of the page: signed on, and the box after an Apply."""
    page = ctx.page()
    page.driver.set_window_size(760, 1000)
    signed_on(page)
    page.driver.save_screenshot(os.path.join(out, "web-page.png"))
    check(page.apply() == APPLIED, page.summary())
    page.driver.save_screenshot(os.path.join(out, "web-success.png"))
    page.answer()


ROWS = {
    "apply_success": row_apply_success,
    "wire_same_as_cli": row_wire_same_as_cli,
    "no_ack": protocol_fault_row("no_ack"),
    "wrong_ack": protocol_fault_row("bad_ack"),
    "unplug_during_write": row_unplug_during_write,
    "chooser_cancelled": row_chooser_cancelled,
    "port_busy": open_refused_row("NetworkError", "another program may hold it"),
    "no_permission": open_refused_row("SecurityError", "does not allow this page to use the port"),
    "not_the_instrument": row_not_the_instrument,
    "no_web_serial": row_no_web_serial,
    "undo": row_undo,
    "restore_cli_backup": row_restore_cli_backup,
    "second_click_while_busy": row_second_click_while_busy,
    "reload_during_write": row_reload_during_write,
    "storage_full": row_storage_full,
    "second_page": row_second_page,
    "end_session": row_end_session,
    "conf_refused": row_conf_refused,
    "serial_from_the_label": row_serial_from_the_label,
    "downloads": row_downloads,
    "offline_after_first_visit": row_offline_after_first_visit,
}


class Context:
    def __init__(self, build, native_bin, scratch):
        self.server = Server(build)
        self.server_closed = False
        self.build = build
        self.native_bin = native_bin
        self.scratch = scratch
        self.pages = []

    def page(self, fake=None, serial=True):
        page = Page(self.server, fake, serial)
        self.pages.append(page)
        return page

    def cli(self, scenario_doc, *args):
        cli = os.path.join(self.native_bin, "zoconfig-cli")
        if not os.path.exists(cli):
            raise AssertionError("the native zoconfig-cli is not built: " + cli +
                                 " (build the native-release preset, or set ZO_NATIVE_BIN)")
        path = os.path.join(self.scratch, "scenario.json")
        with open(path, "w") as f:
            json.dump(scenario_doc, f)
        env = dict(os.environ, ZOSIM_SCENARIO=path, XDG_STATE_HOME=self.scratch,
                   HOME=self.scratch)
        done = subprocess.run([cli] + list(args), env=env, capture_output=True, text=True,
                              timeout=60)
        if done.returncode != 0:
            raise AssertionError("zoconfig-cli %s: %s%s" % (args, done.stdout, done.stderr))

    def cli_backup(self, name, board, serial="KR7N2P64"):
        instrument = {}
        if board is not None:
            instrument["board_data"] = os.path.join(self.scratch, name + ".bin")
            with open(instrument["board_data"], "wb") as f:
                f.write(board)
        path = os.path.join(self.scratch, name)
        self.cli({"devices": [{"serial": serial, "description": "ZORadiradez",
                               "instrument": instrument}]}, "dump", "-o", path)
        with open(path) as f:
            return f.read()

    def cli_wire(self):
        """The bytes the native CLI writes for the window's Apply (all four pieces, no
        read-back) on the default instrument, from the simulator's transcript."""
        transcript = os.path.join(self.scratch, "transcript.txt")
        conf = os.path.join(self.build, "web", "Tolvane.conf")
        self.cli({"transcript": transcript}, "apply", "--conf", conf, "--write-all",
                 "--no-verify", "--no-backup")
        wire = []
        with open(transcript) as f:
            for line in f:
                if line.startswith("FT_Write ") and " -> 0 " in line:
                    wire.append(line.rsplit("data=", 1)[1].strip())
        return wire

    def close(self):
        for page in self.pages:
            try:
                page.close()
            except Exception:  # the browser is gone already
                pass
        if not self.server_closed:
            self.server.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=False)
    parser.add_argument("--native-bin", default=os.environ.get("ZO_NATIVE_BIN", ""))
    parser.add_argument("--list", action="store_true")
    parser.add_argument("--pictures", metavar="DIR", help="make the README's pictures there")
    parser.add_argument("row", nargs="?")
    args = parser.parse_args()
    if args.list:
        print("\n".join(ROWS))
        return 0
    if args.pictures:
        ROWS["pictures"] = lambda ctx: pictures(ctx, os.path.abspath(args.pictures))
        args.row = "pictures"
    if args.row not in ROWS:
        print("unknown row %r; rows: %s" % (args.row, ", ".join(ROWS)), file=sys.stderr)
        return 2
    with tempfile.TemporaryDirectory() as scratch:
        ctx = Context(os.path.abspath(args.build), args.native_bin, scratch)
        try:
            ROWS[args.row](ctx)
        except AssertionError as e:
            print("FAILED %s: %s" % (args.row, e), file=sys.stderr)
            for page in ctx.pages:
                for entry in page.driver.get_log("browser"):
                    print("  browser: %s" % entry.get("message"), file=sys.stderr)
            return 1
        finally:
            ctx.close()
    print("passed %s" % args.row)
    return 0


if __name__ == "__main__":
    sys.exit(main())
