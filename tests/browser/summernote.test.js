"use strict";

// Description images in chromium against the program: an image picked in the
// championship description's editor is uploaded, saved with the description
// and shown on the championship page from the image folder; the leaderboard
// description gets the same editor.

const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const { startProgramAsAdmin } = require("./harness.js");

// A 1x1 PNG.
const PNG = Buffer.from(
  "89504e470d0a1a0a0000000d4948445200000001000000010806000000" +
    "1f15c4890000000d49444154789c63f8cfc0f01f000500" +
    "01ff89993d1d0000000049454e44ae426082",
  "hex",
);

let program;
let browser;
let page;
let problems;

before(async () => {
  ({ program, browser, page, problems } = await startProgramAsAdmin(
    { steamUser: "browser-images", steamPassword: "browser-images-secret" },
    {},
    "browser-images-password",
  ));
  page.on("response", (r) => r.status() >= 400 && problems.push(`${r.status()} ${r.url()}`));
});

after(async () => {
  await browser?.close();
  await program?.remove();
});

// Picks a file in the editor's image dialog, as an author does.
async function pickImage(editor, file) {
  await editor.locator(".note-toolbar button:has(i.note-icon-picture)").click();
  const input = page.locator(".modal.show input.note-image-input");
  await input.waitFor({ state: "attached" });
  await input.setInputFiles(file);
}

test("an image picked in the championship description is shown on its page", async () => {
  await page.goto(`${program.url}/championship/new`);
  const editor = page.locator("#championship-form .note-editor");
  await editor.waitFor();
  assert.equal(
    await editor.locator(".note-placeholder").textContent(),
    "You can use this editor to add a description to your Championship.",
  );
  await page.fill('input[name="ChampionshipDetails.Name"]', "Pictured Series");
  await editor.locator(".note-editable").click();
  await page.keyboard.type("Round one at dusk.");
  await pickImage(editor, { name: "dusk.png", mimeType: "image/png", buffer: PNG });
  const inserted = editor.locator('.note-editable img[src^="/manager/images/"]');
  await inserted.waitFor();
  const src = await inserted.getAttribute("src");
  assert.match(src, /^\/manager\/images\/[0-9a-f-]{36}\.png$/);
  assert.deepEqual(fs.readFileSync(program.path("server", "_manager", "images", src.split("/").pop())), PNG);

  await Promise.all([page.waitForURL(/\/championship\/[0-9a-f-]{36}\/event$/), page.click("#save-add-event")]);
  const id = new URL(page.url()).pathname.split("/")[2];
  await page.goto(`${program.url}/championship/${id}`);
  const shown = page.locator(`img[src="${src}"]`);
  await shown.waitFor();
  assert.match(await page.textContent("body"), /Round one at dusk\./);
  // Decoded by the browser: served whole, with an image type that survives "nosniff".
  assert.equal(await shown.evaluate((img) => img.complete && img.naturalWidth), 1);
  assert.deepEqual(problems, []);
});

test("the leaderboard description has the editor with its own placeholder", async () => {
  await page.goto(`${program.url}/leaderboards`);
  const editor = page.locator("#leaderboard-save-section .note-editor");
  await editor.waitFor({ state: "attached" });
  assert.equal(
    await editor.locator(".note-placeholder").textContent(),
    "You can use this editor to add a description to this leaderboard.",
  );
  assert.deepEqual(problems, []);
});
