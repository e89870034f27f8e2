// The page's files in the browser's storage: /persistent is emscripten's IndexedDB file system,
// loaded before the program starts and saved back whenever a file there changed, before the next
// byte goes to the instrument (persist(), awaited by web_serial.cpp) and when the page asks.
Module.zoStorage = { dirty: false, saving: null, async persist() {} };
Module.preRun = [].concat(Module.preRun || [], function () {
  const kFolder = "/persistent";
  // The program's own folder (plat::ExecutablePath), where the page puts Tolvane.conf; in memory.
  FS.mkdir("/zoconfig");
  FS.mkdir(kFolder);
  FS.mount(IDBFS, {}, kFolder);
  // Only its owner may write the user's folders (the core checks).
  FS.chmod(kFolder, 0o700);
  // Every change of a file marks the storage as behind.
  for (const name of ["write", "rename", "unlink", "mkdir", "rmdir", "symlink", "truncate"]) {
    const original = FS[name];
    FS[name] = function () { Module.zoStorage.dirty = true; return original.apply(this, arguments); };
  }
  const sync = (populate) => new Promise((resolve, reject) =>
    FS.syncfs(populate, (error) => (error ? reject(error) : resolve())));
  Module.zoStorage.persist = async function () {
    while (Module.zoStorage.saving) await Module.zoStorage.saving;
    if (!Module.zoStorage.dirty) return;
    Module.zoStorage.dirty = false;
    Module.zoStorage.saving = sync(false).catch((e) => {
      Module.zoStorage.dirty = true;
      Module.zoStorage.error = String(e);
    });
    await Module.zoStorage.saving;
    Module.zoStorage.saving = null;
  };
  addRunDependency("zo-storage");
  sync(true).catch((e) => { Module.zoStorage.error = String(e); })
    .finally(() => { FS.chmod(kFolder, 0o700); removeRunDependency("zo-storage"); });
});
