// The browser game in Debian's headless Chromium, served by a small static server of
// our own: the title screen, a run held to the crash, the best score after a reload,
// the quit key and "Play again", the controls (panel, address, keys, gamepad), the page
// at phone and desktop sizes and densities, and the pictures of seed 1 against the
// desktop game's.
//
//   node browser_test.mjs SITE_DIR FONT_TABLE [DESKTOP_PICTURES_DIR]
//
// FONT_TABLE is the generated glyph table the site was built with: the texts on the
// canvas are checked against the glyphs it holds. DESKTOP_PICTURES_DIR holds title.png
// (a title screen showing HS: 45) and crash.png (the crash of a held run) of the
// desktop game with seed 1; without it the picture comparisons are skipped.
//
// Recordings: a desktop recording of three runs (fixtures/three-runs.rec, whose crash
// scores the simulator gives) watched in the page, broken ones refused by their line, and
// a session saved by the page replayed by the simulator named by SKARVOLT_SIM (skipped
// without it); with the game's server named by SKARVOLT_SERVER serving the site, the
// tunnel of the day flown, submitted (the run Submit names, alone), placed, watched and
// raced, the day's board with your own row at a desktop's size and on a phone, its runs
// verified in the server's log by the page (and each answer altered, caught), a name
// another browser claimed, and the day's end with both clocks moved to midnight (faketime
// for the server; skipped without it or without the server); a
// ghost raced from a file, to a tie with its own run and parting from another; what the
// page reads of a recording bounded, a quit that leaves nothing on the WebAssembly stack,
// and the viewer's buttons on one row of a phone.
import { execFileSync, spawn } from 'node:child_process';
import { readFileSync, existsSync, mkdtempSync, readdirSync, rmSync, truncateSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import http from 'node:http';
import path from 'node:path';
import puppeteer from 'puppeteer-core';

const [siteDir, fontTable, desktopDir] = process.argv.slice(2);
if (!siteDir || !fontTable) {
    console.error('usage: node browser_test.mjs SITE_DIR FONT_TABLE [DESKTOP_PICTURES_DIR]');
    process.exit(2);
}

const WIDTH = 400;
const HEIGHT = 300;
const BOX_HEIGHT = 18;

// SKARVOLT_WEB_ONLY=NAME,... runs those groups of checks alone, for a developer's quicker
// turn (the groups that compare pictures with seed 1's crash need "title" among them).
const only = (process.env.SKARVOLT_WEB_ONLY || '').split(',').filter(Boolean);
const wanted = name => only.length === 0 || only.includes(name);

let failures = 0;
function check(ok, what) {
    console.log(`${ok ? 'ok  ' : 'FAIL'}  ${what}`);
    if (!ok)
        failures += 1;
}

// ---- the glyph table, as the site was built with it ----

function loadFont(file) {
    const text = readFileSync(file, 'utf8');
    const glyphs = [...text.matchAll(/^ {4}\{(-?\d+), (-?\d+), (\S+), (\S+), (\S+), (\S+), (\d+)\},$/gm)]
        .map(m => ({ width: +m[1], height: +m[2], xorig: +m[3], yorig: +m[4], xmove: +m[5], offset: +m[7] }));
    const bitsText = text.slice(text.indexOf('FONT_BITS[] = {'));
    const bits = [...bitsText.matchAll(/0x([0-9a-f]{2})/g)].map(m => parseInt(m[1], 16));
    if (glyphs.length !== 256 || bits.length === 0)
        throw new Error(`${file}: not a glyph table (${glyphs.length} glyphs)`);
    return { glyphs, bits };
}

// The overlay as the game draws it for `text` at the lower-left corner: white glyph
// pixels over a black box 18 pixels high and as wide as the text. Returns the box's width
// and a function telling the expected colour (true: white) of a pixel in it, y upward.
function overlay(font, text) {
    const lit = new Set();
    let x = 0;
    for (const ch of text) {
        const g = font.glyphs[ch.charCodeAt(0)];
        const stride = (g.width + 7) >> 3;
        for (let row = 0; row < g.height; row++)
            for (let col = 0; col < g.width; col++)
                if (font.bits[g.offset + row * stride + (col >> 3)] & (0x80 >> (col & 7)))
                    lit.add(`${Math.floor(x - g.xorig) + col},${Math.floor(0 - g.yorig) + row}`);
        x += g.xmove;
    }
    return { width: x, white: (px, py) => lit.has(`${px},${py}`) };
}

// True when the canvas shows exactly `text` in the overlay box, each of its pixels a
// block of `scale` by `scale` pixels of the picture.
function showsText(picture, font, text, scale = 1) {
    const { width, white } = overlay(font, text);
    for (let y = 0; y < BOX_HEIGHT * scale; y++)
        for (let x = 0; x < width * scale; x++) {
            const [r, g, b] = picture.at(x, y);
            const want = white(Math.floor(x / scale), Math.floor(y / scale)) ? 255 : 0;
            if (r !== want || g !== want || b !== want)
                return false;
        }
    return true;
}

// ---- pictures ----

// RGB pixels, row 0 at the top; at(x, y) counts y upward from the bottom row, as GL does.
function picture(width, height, rgb) {
    return {
        width, height, rgb,
        at: (x, y) => {
            const i = ((height - 1 - y) * width + x) * 3;
            return [rgb[i], rgb[i + 1], rgb[i + 2]];
        },
    };
}

function readPng(file) {
    const size = execFileSync('convert', [file, '-format', '%w %h', 'info:']).toString().split(' ');
    const rgb = execFileSync('convert', [file, '-depth', '8', 'rgb:-'], { maxBuffer: 1 << 26 });
    return picture(+size[0], +size[1], rgb);
}

// What the screen shows of the canvas, in the screen's pixels: a screenshot of the page,
// cut at the canvas's edges.
async function screenPicture(page) {
    const png = await page.screenshot({ encoding: 'binary' });
    const { left, top, width, height, ratio } = await page.evaluate(() => {
        const box = document.getElementById('canvas').getBoundingClientRect();
        return { left: box.left, top: box.top, width: box.width, height: box.height, ratio: devicePixelRatio };
    });
    const crop = `${Math.round(width * ratio)}x${Math.round(height * ratio)}+${Math.round(left * ratio)}+${Math.round(top * ratio)}`;
    const size = execFileSync('convert', ['png:-', '-crop', crop, '-format', '%w %h', 'info:'], { input: png })
        .toString().split(' ');
    const rgb = execFileSync('convert', ['png:-', '-crop', crop, '-depth', '8', 'rgb:-'], { input: png, maxBuffer: 1 << 27 });
    return picture(+size[0], +size[1], rgb);
}

// Share of pixels whose every channel is within `tolerance` of the other picture's.
function agreement(a, b, tolerance) {
    if (a.width !== b.width || a.height !== b.height)
        return 0;
    let same = 0;
    for (let i = 0; i < a.rgb.length; i += 3)
        if (Math.abs(a.rgb[i] - b.rgb[i]) <= tolerance && Math.abs(a.rgb[i + 1] - b.rgb[i + 1]) <= tolerance
            && Math.abs(a.rgb[i + 2] - b.rgb[i + 2]) <= tolerance)
            same += 1;
    return same / (a.rgb.length / 3);
}

async function canvasPicture(page) {
    const { width, height, data } = await page.evaluate(() => {
        const canvas = document.getElementById('canvas');
        const copy = document.createElement('canvas');
        copy.width = canvas.width;
        copy.height = canvas.height;
        const context = copy.getContext('2d');
        context.drawImage(canvas, 0, 0);
        const pixels = context.getImageData(0, 0, copy.width, copy.height).data;
        let text = '';
        for (let i = 0; i < pixels.length; i += 4)
            text += String.fromCharCode(pixels[i], pixels[i + 1], pixels[i + 2]);
        return { width: copy.width, height: copy.height, data: btoa(text) };
    });
    return picture(width, height, Buffer.from(data, 'base64'));
}

// ---- the page ----

const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.wasm': 'application/wasm', '.png': 'image/png' };

// The site, and beside it what `extra` gives an address: a file, or a function that
// answers the request itself.
function serve(dir, extra = {}) {
    const server = http.createServer((request, response) => {
        const name = new URL(request.url, 'http://localhost').pathname;
        if (typeof extra[name] === 'function')
            return extra[name](request, response);
        const file = extra[name] || path.join(dir, name === '/' ? 'index.html' : path.normalize(name));
        if (!(name in extra) && !file.startsWith(path.resolve(dir)) || !existsSync(file)) {
            response.writeHead(404);
            response.end();
            return;
        }
        response.writeHead(200, { 'Content-Type': TYPES[path.extname(file)] || 'application/octet-stream' });
        response.end(readFileSync(file));
    });
    return new Promise(resolve => server.listen(0, '127.0.0.1', () => resolve(server)));
}

// Clicks what the selector finds in the same turn of the page's script that finds it: a
// board read again in between replaces its rows, and a click aimed at the row found
// before would land on one no longer in the page.
async function clickNow(page, selector) {
    await page.$eval(selector, element => element.click());
}

async function framesDrawn(page) {
    return page.evaluate(() => (typeof Module === 'object' && Module.framesDrawn) || 0);
}

// Waits until the page has drawn more than `after` frames and a little time has passed
// without a new one.
async function settled(page, after = 0) {
    await page.waitForFunction(n => typeof Module === 'object' && Module.framesDrawn > n, { timeout: 15000 }, after);
    let last = await framesDrawn(page);
    for (;;) {
        await new Promise(resolve => setTimeout(resolve, 150));
        const now = await framesDrawn(page);
        if (now === last)
            return now;
        last = now;
    }
}

// The score of the crash the picture shows ("N (HS: best)", the best N itself when not
// given), or -1.
function scoreShown(picture, best) {
    for (let n = 0; n < 1000; n++)
        if (showsText(picture, font, `${n} (HS: ${best ?? n})`))
            return n;
    return -1;
}

// Waits until the canvas shows `text` in the overlay box, or `timeout` ms have passed;
// returns whether it does.
async function showsTextSoon(page, text, timeout = 15000) {
    const deadline = Date.now() + timeout;
    for (;;) {
        if (showsText(await canvasPicture(page), font, text))
            return true;
        if (Date.now() > deadline)
            return false;
        await new Promise(resolve => setTimeout(resolve, 100));
    }
}

// The room the page gives the game, set by the test: a canvas of the desktop window's
// size, whatever the size of the browser's window.
function roomStyle([width, height]) {
    return `#window { flex: none !important; width: ${width}px !important; height: ${height}px !important; }`;
}

// A page of its own browser context (its own storage), with its console kept, in a
// browser window of `screen` ([width, height, pixel density, a phone's]), with the room
// given by the test when there is one.
async function openPage(browser, { screen = [800, 600, 1, false], room = [WIDTH, HEIGHT], before } = {}) {
    const context = await browser.createBrowserContext();
    const page = await context.newPage();
    page.consoleLines = [];
    page.on('console', message => {
        // The page asks whether the game's server serves it; a site alone answers 404.
        if (/\/api\/daily$/.test(message.location().url || '') && /404/.test(message.text()))
            return;
        page.consoleLines.push(`${message.type()}: ${message.text()}`);
    });
    page.on('pageerror', error => page.consoleLines.push(`pageerror: ${error.message}`));
    const [width, height, deviceScaleFactor, phone] = screen;
    await page.setViewport({ width, height, deviceScaleFactor, isMobile: phone, hasTouch: phone });
    if (room)
        await page.evaluateOnNewDocument(css => document.addEventListener('DOMContentLoaded', () => {
            const style = document.createElement('style');
            style.id = 'test-room';
            style.textContent = css;
            document.head.append(style);
        }), roomStyle(room));
    if (before)
        await page.evaluateOnNewDocument(before);
    return page;
}

// Presses q, and waits until the page says the game has ended.
async function quit(page, key = 'q') {
    await page.keyboard.press(key);
    return page.waitForFunction(() => document.body.classList.contains('ended'), { timeout: 5000 })
        .then(() => true, () => false);
}

// Clicks "Play again" and waits for the new game's first frame.
async function playAgain(page) {
    const drawn = await framesDrawn(page);
    await page.click('#again');
    await settled(page, drawn);
}

// Holds the game's one button from the start of a run until well past the crash, with
// the mouse or with a finger.
async function holdToCrash(page, { touch = false } = {}) {
    const drawn = await framesDrawn(page);
    const box = await (await page.$('#canvas')).boundingBox();
    const x = box.x + box.width / 2, y = box.y + box.height / 2;
    if (touch) {
        await page.touchscreen.touchStart(x, y);
    } else {
        await page.mouse.move(x, y);
        await page.mouse.down();
    }
    await new Promise(resolve => setTimeout(resolve, 1500));
    if (touch)
        await page.touchscreen.touchEnd();
    else
        await page.mouse.up();
    await settled(page, drawn);
}

// The ghost's grey, at any step of its fade: nothing else the game draws is grey.
function ghostPixels(shot) {
    let n = 0;
    for (let i = 0; i < shot.rgb.length; i += 3) {
        const [r, g, b] = [shot.rgb[i], shot.rgb[i + 1], shot.rgb[i + 2]];
        if (r === g && g === b && r > 0 && r < 255)
            n += 1;
    }
    return n;
}

// A race flown with the button held from the press until the player's crash: the race's
// words under the canvas while the run flies, then after the crash.
async function raceHeld(page) {
    const drawn = await framesDrawn(page);
    const words = () => page.evaluate(() => document.getElementById('race-title').textContent);
    const box = await (await page.$('#canvas')).boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    await page.waitForFunction(() => /^ghost \d+ \u00b7 you \d+$/.test(document.getElementById('race-title').textContent),
                               { timeout: 5000, polling: 'mutation' }).catch(() => {});
    const during = await words();
    await page.waitForFunction(() => / by \d+$/.test(document.getElementById('race-title').textContent),
                               { timeout: 15000 }).catch(() => {});
    await page.mouse.up();
    await settled(page, drawn);
    return { during, after: await words() };
}

// The game's server (SKARVOLT_SERVER), serving the site, with its data in a folder of its
// own and no limit on submissions; its address once it answers, and how to stop it.
async function startServer(program, site, env = process.env) {
    const data = mkdtempSync(path.join(os.tmpdir(), 'skarvolt-web-server-'));
    const child = spawn(program, ['--data', data, '--site', site, '--listen', '127.0.0.1:0', '--max-per-minute', '0'],
                        { stdio: ['ignore', 'pipe', 'pipe'], env });
    const stop = () => { child.kill(); rmSync(data, { recursive: true, force: true }); };
    const address = await new Promise(resolve => {
        let said = '';
        const listen = chunk => {
            said += chunk;
            const found = said.match(/listening on (http:\/\/[0-9.:]+)/);
            if (found)
                resolve(`${found[1]}/`);
        };
        child.stdout.on('data', listen);
        child.stderr.on('data', listen);
        child.on('exit', () => resolve(null));
        setTimeout(() => resolve(null), 15000);
    });
    if (!address) {
        stop();
        throw new Error(`${program} did not start`);
    }
    return { address, stop };
}

function dumpConsole(page) {
    if (page.consoleLines.length > 0)
        console.log(`  the page's console:\n    ${page.consoleLines.join('\n    ')}`);
}

const site = path.resolve(siteDir);
const font = loadFont(fontTable);
const fixtures = path.join(path.dirname(new URL(import.meta.url).pathname), 'fixtures');
// An answer that goes on for a gigabyte, with or without its length told first, unless the
// page stops reading: `endless` counts what was sent and says how it ended.
const endless = { sent: 0, ended: null };
function endlessAnswer(told) {
    return (request, response) => {
        response.writeHead(200, told ? { 'Content-Type': 'text/plain', 'Content-Length': String(1 << 30) }
                                     : { 'Content-Type': 'text/plain' });
        const chunk = Buffer.alloc(1 << 20, '# a comment that goes on\n');
        endless.sent = 0;
        endless.ended = new Promise(resolve => {
            response.on('close', () => resolve(endless.sent < 1 << 30 ? 'cancelled' : 'whole'));
            const more = () => {
                while (endless.sent < 1 << 30) {
                    endless.sent += chunk.length;
                    if (!response.write(chunk))
                        return response.once('drain', more);
                }
                response.end();
            };
            more();
        });
    };
}
const server = await serve(site, {
    '/runs/three-runs.rec': path.join(fixtures, 'three-runs.rec'),
    '/runs/endless.rec': endlessAnswer(false),
    '/runs/told.rec': endlessAnswer(true),
});
const base = `http://127.0.0.1:${server.address().port}/`;
const browser = await puppeteer.launch({
    executablePath: process.env.SKARVOLT_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--use-angle=swiftshader', '--enable-unsafe-swiftshader'],
});
try {
    let crashOfSeed1;
    // A fresh browser: no best score stored yet.
    if (wanted('title')) {
        const page = await openPage(browser);
        const failed = failures;
        const started = Date.now();
        await page.goto(`${base}?seed=1`);
        await settled(page);
        const firstFrame = await page.evaluate(() => Module.firstFrameAt);
        console.log(`first frame ${firstFrame.toFixed(0)} ms after the page began to load `
                    + `(${Date.now() - started} ms until the title screen had settled)`);
        const shot = await canvasPicture(page);
        check(shot.width === WIDTH && shot.height === HEIGHT, `the canvas is ${WIDTH}x${HEIGHT} (${shot.width}x${shot.height})`);
        check(showsText(shot, font, 'HS: 0'), 'the title screen shows "HS: 0"');

        // Held from the start, the ship leaves the window at the top on the 45th tick.
        await holdToCrash(page);
        const crash = await canvasPicture(page);
        crashOfSeed1 = crash;
        check(showsText(crash, font, '45 (HS: 45)'), 'a press held to the crash shows "45 (HS: 45)"');
        // ?seed=1 flies every run in the tunnel of seed 1, the next as the first.
        await holdToCrash(page);
        check(agreement(await canvasPicture(page), crash, 0) === 1,
              'the next run held to its crash flies the same tunnel, to the same picture');

        // The best score outlives the page.
        await page.reload();
        await settled(page);
        const reloaded = await page.evaluate(() => Module.firstFrameAt);
        console.log(`after a reload, the first frame ${reloaded.toFixed(0)} ms after the page began to load`);
        const title = await canvasPicture(page);
        check(showsText(title, font, 'HS: 45'), 'after a reload the title screen shows "HS: 45"');

        if (desktopDir) {
            for (const [name, shotOfWeb] of [['title', title], ['crash', crash]]) {
                const desktop = readPng(path.join(desktopDir, `${name}.png`));
                const share = agreement(shotOfWeb, desktop, 2);
                check(share >= 0.99, `the ${name} picture of seed 1 matches the desktop's in `
                      + `${(share * 100).toFixed(2)}% of its pixels (at least 99%, within 2/255)`);
            }
        } else {
            console.log('skip  pictures against the desktop game (no pictures given)');
        }

        // q ends the game: the page says so, and a press starts no run any more.
        const before = await framesDrawn(page);
        check(await quit(page), 'q ends the game and the page says so');
        const box = await (await page.$('#canvas')).boundingBox();
        await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
        await page.mouse.down();
        await new Promise(resolve => setTimeout(resolve, 300));
        await page.mouse.up();
        check(await framesDrawn(page) === before, 'after q a press draws nothing more');

        // "Play again" starts a new game in the page as it is, not a reload of it: the
        // title screen with the best score, and a run that flies seed 1 as the first did.
        await page.evaluate(() => { window.notReloaded = true; });
        await playAgain(page);
        check(await page.evaluate(() => window.notReloaded === true && !document.body.classList.contains('ended')),
              '"Play again" starts again without a reload');
        check(showsText(await canvasPicture(page), font, 'HS: 45'), 'after "Play again" the title screen shows "HS: 45"');
        await holdToCrash(page);
        check(agreement(await canvasPicture(page), crash, 0) === 1,
              'and a run held to the crash gives the crash picture of the first run');
        const errors = page.consoleLines.filter(line => /^(error|pageerror)/.test(line));
        check(errors.length === 0, 'the page reports no errors');
        if (failures > failed)
            dumpConsole(page);
    }

    // The seed is read as the simulator reads it, zeros leading it as long as a script's
    // line, then narrowed to 32 bits as on the desktop: 2^32 + 1 flies the tunnel of 1.
    // A seed that is not a number is said to be wrong, on the page and in the console,
    // and a random tunnel is flown.
    if (wanted('seed')) {
        const page = await openPage(browser);
        const seedNote = () => page.$eval('#seed-problem', note => note.hidden ? '' : note.textContent);
        const padded = '0'.repeat(255 - 10) + '4294967297';
        await page.goto(`${base}?seed=${padded}`);
        await settled(page);
        check(await seedNote() === '', 'a seed of 255 characters leaves the page without a note');
        await holdToCrash(page);
        check(agreement(await canvasPicture(page), crashOfSeed1, 0) === 1,
              'the seed 4294967297 led by zeros to 255 characters gives the crash picture of the seed 1');
        for (const [query, inConsole, note] of [
            ['-1', 'the seed "-1" is not a whole number', 'is not a whole number'],
            ['', 'the seed "" is not a whole number', 'is not a whole number'],
            ['5%00junk', 'the seed "5\\0junk" holds a NUL character', 'holds a NUL character'],
            [`${'0'.repeat(255)}1`, 'the seed is longer than 255 characters', 'is longer than 255 characters'],
        ]) {
            page.consoleLines.length = 0;
            await page.goto(`${base}?seed=${query}`);
            await settled(page);
            check(page.consoleLines.some(line => line.includes(inConsole)),
                  `the seed "${query.slice(0, 20)}" is said to be wrong in the console`);
            const said = await seedNote();
            check(said.includes(note) && said.includes('random tunnel'),
                  `the page says the seed "${query.slice(0, 20)}" was not used: "${said}"`);
        }
        // A turn of the wheel presses and releases at once: the run it starts falls out
        // of the bottom, with the score of the held one.
        await page.goto(`${base}?seed=1`);
        await settled(page);
        const drawn = await framesDrawn(page);
        const box = await (await page.$('#canvas')).boundingBox();
        await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
        await page.mouse.wheel({ deltaY: 100 });
        // The crash is awaited by its text, which a running frame never shows: a stall
        // of the browser's drawing mid-run must not pass for the end of the run.
        const crashed = await showsTextSoon(page, '45 (HS: 45)');
        await settled(page, drawn);
        const fallen = await canvasPicture(page);
        check(crashed && showsText(fallen, font, '45 (HS: 45)') && agreement(fallen, crashOfSeed1, 0) < 1,
              'a turn of the wheel starts a run that falls to its crash: "45 (HS: 45)"');
        // Q and Esc end the game as q does.
        for (const key of ['Q', 'Escape']) {
            await page.goto(base);
            await settled(page);
            check(await quit(page, key), `${key} ends the game`);
        }
    }

    // A better score already stored wins over the run's; a finger flies as the mouse does.
    if (wanted('stored')) {
        const page = await openPage(browser, {
            before: () => { if (!sessionStorage.getItem('set')) { sessionStorage.setItem('set', 1); localStorage.setItem('skarvolt.best-score', '100'); } },
        });
        const failed = failures;
        await page.goto(base);
        await settled(page);
        check(showsText(await canvasPicture(page), font, 'HS: 100'), 'a stored 100 shows as "HS: 100"');
        await holdToCrash(page, { touch: true });
        check(showsText(await canvasPicture(page), font, '45 (HS: 100)'), 'a touch held to the crash shows "45 (HS: 100)"');
        check(await page.evaluate(() => localStorage.getItem('skarvolt.best-score')) === '100',
              'the stored 100 stays');
        if (failures > failed)
            dumpConsole(page);
    }

    // Where the page may keep nothing, the best score lives in memory, and the console
    // says so once.
    if (wanted('no-storage')) {
        const page = await openPage(browser, {
            before: () => Object.defineProperty(window, 'localStorage', {
                get() { throw new DOMException('The page may not keep anything', 'SecurityError'); },
            }),
        });
        const failed = failures;
        await page.goto(base);
        await settled(page);
        check(showsText(await canvasPicture(page), font, 'HS: 0'), 'without storage the title shows "HS: 0"');
        await holdToCrash(page);
        check(showsText(await canvasPicture(page), font, '45 (HS: 45)'), 'without storage the crash shows "45 (HS: 45)"');
        await holdToCrash(page);
        check(showsText(await canvasPicture(page), font, '45 (HS: 45)'), 'and the next run\'s crash still knows the best');
        await quit(page);
        await playAgain(page);
        check(showsText(await canvasPicture(page), font, 'HS: 45'), 'and so does the title screen after q and "Play again"');
        const said = page.consoleLines.filter(line => /storage/.test(line));
        check(said.length === 1 && said[0].startsWith('warn'), `the console says so once (${said.length} times)`);
        if (failures > failed)
            dumpConsole(page);
    }

    // The controls: the address's parameters for one visit, the panel's choice kept for
    // the next, and a gamepad (the browser's Gamepad API, stubbed in the page) as the
    // button. A stub pad's buttons are pressed by the test: window.testPad.
    const gamepadStub = () => {
        window.testPad = { connected: true, buttons: [{ pressed: false }, { pressed: false }] };
        navigator.getGamepads = () => [null, window.testPad];
    };
    const panel = page => page.evaluate(() => ({
        toggle: document.getElementById('toggle').checked,
        speed: +document.getElementById('speed').value,
        keys: document.getElementById('keys').checked,
        gamepad: document.getElementById('gamepad').checked,
    }));
    const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);
    if (wanted('controls')) {
        const page = await openPage(browser, { before: gamepadStub });
        const failed = failures;
        // Without them, Space and a gamepad's button do nothing.
        await page.goto(base);
        let drawn = await settled(page);
        check(same(await panel(page), { toggle: false, speed: 100, keys: false, gamepad: false }),
              'the panel starts with the game as it always was');
        await page.focus('#canvas');
        await page.keyboard.down(' ');
        await page.evaluate(() => { window.testPad.buttons[1].pressed = true; });
        await new Promise(resolve => setTimeout(resolve, 300));
        await page.keyboard.up(' ');
        await page.evaluate(() => { window.testPad.buttons[1].pressed = false; });
        check(await framesDrawn(page) === drawn && showsText(await canvasPicture(page), font, 'HS: 0'),
              'without the keys or the gamepad, Space and a gamepad button start nothing');

        // ?toggle=1&speed=70&keys=1: one tap of Space climbs out of the top, at 70% of the
        // pace: never sooner than 45 ticks of 12 ms * 100 / 70 after the tap.
        await page.goto(`${base}?toggle=1&speed=70&keys=1`);
        drawn = await settled(page);
        check(same(await panel(page), { toggle: true, speed: 70, keys: true, gamepad: false }),
              'the address\'s toggle=1&speed=70&keys=1 show in the panel');
        await page.focus('#canvas');
        const tapped = Date.now();
        await page.keyboard.press(' ');
        const crashed = await showsTextSoon(page, '45 (HS: 45)');
        const took = Date.now() - tapped;
        check(crashed, 'with toggle=1&keys=1 one tap of Space climbs to the crash at 45');
        check(took >= 45 * 12 * 100 / 70, `at speed=70 the run lasts at least ${Math.ceil(45 * 12 * 100 / 70)} ms (${took} ms)`);
        check(await page.evaluate(() => localStorage.getItem('skarvolt.controls')) === null,
              'the address\'s controls are for this visit only');
        // Keys that fly the ship are the page's again once q has ended the game: Enter
        // presses "Play again".
        await quit(page);
        drawn = await framesDrawn(page);
        await page.keyboard.press('Enter');
        const again = await page.waitForFunction(() => !document.body.classList.contains('ended'), { timeout: 3000 })
            .then(() => settled(page, drawn)).then(() => true, () => false);
        check(again && showsText(await canvasPicture(page), font, 'HS: 45'),
              'with the keys as the button, Enter after q plays again');

        // The panel's choice is kept: a gamepad's button as the button, held to the crash.
        await page.goto(base);
        await settled(page);
        await page.click('#gamepad');
        check(same(await panel(page), { toggle: false, speed: 100, keys: false, gamepad: true }),
              'the panel shows the gamepad ticked');
        await page.reload();
        drawn = await settled(page);
        check((await panel(page)).gamepad, 'after a reload the panel still has the gamepad ticked');
        await page.evaluate(() => { window.testPad.buttons[0].pressed = true; });
        check(await showsTextSoon(page, '45 (HS: 45)'), 'a gamepad button held from the start crashes at 45');
        await page.evaluate(() => { window.testPad.buttons[0].pressed = false; });

        // Values the page cannot follow are said in the console and left as they were.
        await page.goto(`${base}?speed=30&toggle=yes`);
        await settled(page);
        check(same(await panel(page), { toggle: false, speed: 100, keys: false, gamepad: true }),
              'speed=30 and toggle=yes change nothing');
        check(page.consoleLines.some(line => line.startsWith('warn') && line.includes('speed="30"')) &&
              page.consoleLines.some(line => line.startsWith('warn') && line.includes('toggle="yes"')),
              'the console says why');
        const controlsNote = () => page.evaluate(() => {
            const note = document.getElementById('controls-problem');
            return note && note.checkVisibility() ? note.textContent : '';
        });
        const note = await controlsNote();
        check(/speed="30" is not a whole percentage from 50 to 100; it stays 100/.test(note) &&
              /toggle="yes" is neither 1 nor 0; it stays 0/.test(note),
              `and so does the page, beside the controls: "${note}"`);
        await page.goto(base);
        await settled(page);
        check(await controlsNote() === '', 'an address without them has no such note');
        if (failures > failed)
            dumpConsole(page);
    }

    // The page at a phone's and a desktop's sizes, the room left to the page: the canvas
    // fills what the words leave, all of it shown without scrolling; the text keeps its
    // size in the page's pixels, each glyph pixel a block of the screen's.
    for (const screen of wanted('sizes') ? [[390, 844, 3, true], [1280, 800, 1, false], [1280, 800, 2, false]] : []) {
        const [width, height, density] = screen;
        const at = `at ${width}x${height}, density ${density}`;
        const page = await openPage(browser, { screen, room: null });
        const failed = failures;
        await page.goto(base);
        await settled(page);
        const layout = await page.evaluate(() => {
            const box = id => document.getElementById(id).getBoundingClientRect().toJSON();
            const root = document.documentElement;
            return { canvas: box('canvas'), about: box('about'), how: box('how'), settings: box('settings'),
                     heading: document.querySelector('h1').textContent,
                     buffer: [canvas.width, canvas.height],
                     scrolls: root.scrollWidth > innerWidth || root.scrollHeight > innerHeight };
        });
        const { canvas, about } = layout;
        const beside = Math.abs(canvas.right - about.left) < 1 && Math.abs(canvas.bottom - height) < 1;
        const below = Math.abs(canvas.bottom - about.top) < 1 && Math.abs(canvas.right - width) < 1;
        check(canvas.left === 0 && canvas.top === 0 && (beside || below) && !layout.scrolls,
              `${at} the canvas fills what the words leave (${canvas.width}x${canvas.height.toFixed(1)}, `
              + `the words ${beside ? 'beside' : below ? 'below' : 'elsewhere'}), and nothing scrolls`);
        check(canvas.width * canvas.height >= width * height / 2,
              `${at} the canvas takes at least half the page`);
        check(layout.buffer[0] === Math.round(canvas.width * density) && layout.buffer[1] === Math.round(canvas.height * density),
              `${at} the canvas has a pixel of its own for each of the screen's (${layout.buffer.join('x')})`);
        const shown = box => box.top >= 0 && box.left >= 0 && box.bottom <= height && box.right <= width;
        check(layout.heading === 'Skarvolt' && shown(layout.how) && shown(layout.settings),
              `${at} the heading, the instructions and the controls are all in view`);
        check(showsText(await screenPicture(page), font, 'HS: 0', density),
              `${at} the screen shows "HS: 0" ${BOX_HEIGHT} pixels of the page high, each glyph pixel ${density}x${density} of the screen's`);
        if (density === 3) {
            check(await page.evaluate(async () => {
                const icon = new Image();
                icon.src = document.querySelector('link[rel="icon"]').href;
                await icon.decode();
                return icon.naturalWidth === 48 && icon.naturalHeight === 48;
            }).catch(() => false), 'the page\'s icon is the game\'s, 48 pixels square');
            // A finger flies the run and the best outlives "Play again", at the phone's
            // density too.
            await holdToCrash(page, { touch: true });
            await quit(page);
            check(await page.$eval('#again', (button, before) => {
                const box = button.getBoundingClientRect();
                const now = document.getElementById('canvas').getBoundingClientRect();
                return box.height > 0 && box.bottom <= innerHeight
                    && now.width === before.width && now.height === before.height;
            }, canvas), `${at} "Play again" is in view after q, and the last picture keeps its size`);
            await playAgain(page);
            check(showsText(await canvasPicture(page), font, 'HS: 45', density),
                  `${at} after "Play again" the title screen shows "HS: 45"`);
        }
        if (failures > failed)
            dumpConsole(page);
    }

    // A new size of the canvas is taken up only by the frame that redraws it, which draws
    // the text at its size again.
    if (wanted('resize')) {
        const page = await openPage(browser, { screen: [800, 600, 2, false] });
        const failed = failures;
        await page.goto(base);
        await settled(page);
        let shot = await canvasPicture(page);
        check(shot.width === 2 * WIDTH && shot.height === 2 * HEIGHT && showsText(shot, font, 'HS: 0', 2),
              `at pixel density 2 a canvas of ${WIDTH}x${HEIGHT} has ${2 * WIDTH}x${2 * HEIGHT} pixels (${shot.width}x${shot.height})`);
        // A new size clears the canvas, so it is taken up only by the frame that redraws
        // it: told of the resize at once, the canvas keeps its picture until then.
        const drawn = await framesDrawn(page);
        const widthAtOnce = await page.evaluate(css => {
            document.getElementById('test-room').textContent = css;
            fitCanvas();
            Module._canvas_resized();
            return document.getElementById('canvas').width;
        }, roomStyle([300, 120]));
        check(widthAtOnce === 2 * WIDTH, `a resize leaves the canvas's picture until the next frame (${widthAtOnce} pixels wide meanwhile)`);
        const redrawn = await settled(page, drawn) - drawn;
        check(redrawn === 1, `the resize draws one frame (${redrawn})`);
        shot = await canvasPicture(page);
        check(shot.width === 600 && shot.height === 240 && showsText(shot, font, 'HS: 0', 2),
              `resized to 300x120, the canvas is 600x240 (${shot.width}x${shot.height}) with the same text`);
        if (failures > failed)
            dumpConsole(page);
    }

    // A desktop recording of three runs (crash scores 45, 248 and 45, as the simulator
    // replays it), named by the
    // address, watched with the viewer's keys and buttons: every crash shows its score,
    // the first one the picture of a live run of seed 1.
    if (wanted('watch')) {
        if (process.env.SKARVOLT_SIM) {
            const trace = execFileSync(process.env.SKARVOLT_SIM, [path.join(fixtures, 'three-runs.rec')]).toString();
            const crashes = [...trace.matchAll(/^crash (\d+)$/gm)].map(m => m[1]).join(' ');
            check(crashes === '45 248 45', `the simulator replays the recording to its crashes at 45, 248 and 45 (${crashes})`);
        }
        const page = await openPage(browser);
        const failed = failures;
        await page.goto(`${base}?play=runs/three-runs.rec`);
        await page.waitForFunction(() => document.body.classList.contains('watching'), { timeout: 15000 })
            .catch(() => {});
        check(await page.evaluate(() => !document.getElementById('watch').hidden),
              '?play= shows the recording, with its buttons under the canvas');
        const title = () => page.evaluate(() => document.title);
        // Paused at its start, then stepped to the first crash: 84 steps of the pause
        // before the run and its 45 ticks.
        await page.keyboard.press('Space');
        await page.keyboard.press('Home');
        check(/^three-runs\.rec: before the first run, paused$/.test(await title()),
              `Space pauses and Home goes to the start: the title says so ("${await title()}")`);
        const step = async n => { for (let i = 0; i < n; i++) await page.keyboard.press('.'); };
        await step(129);
        let drawn = await settled(page, 0);
        let shot = await canvasPicture(page);
        check(showsText(shot, font, '45 (HS: 45)') && /run 1 of 3, paused$/.test(await title()),
              `stepped to the first crash, the page shows "45 (HS: 45)" in run 1 ("${await title()}")`);
        if (crashOfSeed1)
            check(agreement(shot, crashOfSeed1, 0) === 1, 'and the picture of the live crash of seed 1');
        if (desktopDir) {
            const share = agreement(shot, readPng(path.join(desktopDir, 'crash.png')), 2);
            check(share >= 0.99, `and the desktop's crash picture of seed 1 in ${(share * 100).toFixed(2)}% of its pixels`);
        }
        // The next run's button, then its 248 ticks.
        await page.click('#watch [data-special="105"]');
        check(/run 2 of 3, paused$/.test(await title()), `the next run's button goes to run 2 ("${await title()}")`);
        await step(248);
        drawn = await settled(page, drawn);
        check(showsText(await canvasPicture(page), font, '248 (HS: 248)'), 'its crash shows "248 (HS: 248)"');
        // Page Down to the last run, Faster twice and Space: the session plays to its end,
        // where its last picture stays.
        await page.keyboard.press('PageDown');
        await page.click('#watch [data-key="+"]');
        await page.click('#watch [data-key="+"]');
        check(/run 3 of 3, paused$/.test(await title()), `Page Down goes to run 3 ("${await title()}")`);
        await page.keyboard.press('Space');
        await page.waitForFunction(() => /ended$/.test(document.title), { timeout: 15000 }).catch(() => {});
        check(/run 3 of 3, ended$/.test(await title()), `played on, the session ends in run 3 ("${await title()}")`);
        check(showsText(await canvasPicture(page), font, '45 (HS: 248)'), 'on the last crash, "45 (HS: 248)"');
        // q stops watching; Play again gives the canvas back to the game.
        check(await quit(page), 'q stops the recording shown, as it ends a game');
        await playAgain(page);
        check(await page.evaluate(() => document.getElementById('watch').hidden && document.title === 'Skarvolt'),
              'after "Play again" the buttons go and the title is the page\'s');
        if (failures > failed)
            dumpConsole(page);
    }

    // "Watch the machine": the learned pilot flies the address's tunnel in the page, and
    // the viewer shows its run, said to be an agent's, with the score the Python pilot
    // flies there (examples/pilot/README.md).
    if (wanted('machine')) {
        const page = await openPage(browser);
        const failed = failures;
        await page.goto(`${base}?seed=4000000001`);
        await settled(page);
        await page.click('#machine');
        await page.waitForFunction(() => document.body.classList.contains('watching'), { timeout: 30000 })
            .catch(() => {});
        const about = await page.evaluate(() => {
            const element = document.getElementById('machine-about');
            return element.hidden ? null : element.textContent;
        });
        check(about === 'The machine: a learned pilot (an agent, not a player) flies the tunnel of seed 4000000001 and scores 11612.',
              `the machine flies the tunnel of the address and is said to be an agent: "${about}"`);
        check(/^the machine, seed 4000000001/.test(await page.title()),
              `the viewer shows the machine's run ("${await page.title()}")`);
        if (failures > failed)
            dumpConsole(page);
    }

    // Files that are no recordings, chosen or dropped, are refused with their line, and
    // what is shown goes on.
    if (wanted('refused')) {
        const page = await openPage(browser);
        const failed = failures;
        await page.goto(`${base}?seed=1`);
        await settled(page);
        const header = '# Skarvolt 1.0 recording\n';
        const broken = [
            ['word.rec', `${header}seed 1\npress\nfly 3\n`, 4],
            ['late-seed.rec', `${header}seed 1\npress\nseed 2\n`, 4],
            ['no-seed.rec', `${header}press\ntick 3\n`, 2],
            ['cut.rec', `${header}seed 1\npress\ntick 3`, 4],
        ];
        for (const [name, text, line] of broken) {
            const input = await page.$('#watch-file');
            const dir = mkdtempSync(path.join(os.tmpdir(), 'skarvolt-web-'));
            const file = path.join(dir, name);
            writeFileSync(file, text);
            await input.uploadFile(file);
            await page.waitForFunction(() => !document.getElementById('watch-problem').hidden, { timeout: 5000 }).catch(() => {});
            rmSync(dir, { recursive: true });
            const said = await page.evaluate(() => document.getElementById('watch-problem').textContent);
            check(said.startsWith(`skarvolt: ${name}: line ${line}: `) && !said.includes('\n'),
                  `${name} is refused by its line ${line}: "${said}"`);
            await page.evaluate(() => { document.getElementById('watch-problem').hidden = true; });
        }
        // Dropped on the page, as chosen.
        await page.evaluate(text => {
            const data = new DataTransfer();
            data.items.add(new File([text], 'dropped.rec'));
            document.dispatchEvent(new DragEvent('drop', { dataTransfer: data, bubbles: true, cancelable: true }));
        }, `${header}seed 1\nhold\n`);
        await page.waitForFunction(() => !document.getElementById('watch-problem').hidden, { timeout: 5000 }).catch(() => {});
        check((await page.evaluate(() => document.getElementById('watch-problem').textContent)).startsWith('skarvolt: dropped.rec: line 3: '),
              'a file dropped on the page is read, and refused by its line 3');
        check(await page.evaluate(() => document.getElementById('watch').hidden && document.title === 'Skarvolt'),
              'after a refusal the game goes on in the canvas');
        await holdToCrash(page);
        check(showsText(await canvasPicture(page), font, '45 (HS: 45)'), 'and a run held to its crash still shows "45 (HS: 45)"');
        if (failures > failed)
            dumpConsole(page);
    }

    // A session played in the page, saved, replays in the simulator with the scores the
    // page showed: a run held to its crash, then a short press that lets the ship fall.
    if (process.env.SKARVOLT_SIM && wanted('saved')) {
        const page = await openPage(browser);
        const failed = failures;
        const downloads = mkdtempSync(path.join(os.tmpdir(), 'skarvolt-web-'));
        try {
            const cdp = await browser.target().createCDPSession();
            await cdp.send('Browser.setDownloadBehavior',
                           { behavior: 'allow', downloadPath: downloads, browserContextId: page.browserContext().id });
            await page.goto(`${base}?seed=7`);
            await settled(page);
            await holdToCrash(page);
            const shown = [];
            shown.push(scoreShown(await canvasPicture(page)));
            const drawn = await framesDrawn(page);
            const box = await (await page.$('#canvas')).boundingBox();
            await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2, { delay: 250 });
            await page.waitForFunction(n => Module.framesDrawn > n, { timeout: 5000 }, drawn + 5);
            let fallen = -1;
            for (let i = 0; i < 100 && fallen < 0; i++) {
                await new Promise(resolve => setTimeout(resolve, 100));
                fallen = scoreShown(await canvasPicture(page), Math.max(shown[0], 0));
                if (fallen < 0)
                    fallen = scoreShown(await canvasPicture(page));
            }
            shown.push(fallen);
            await page.click('#share-open');
            await page.click('#save');
            let saved = [];
            for (let i = 0; i < 50 && saved.length === 0; i++) {
                await new Promise(resolve => setTimeout(resolve, 100));
                saved = readdirSync(downloads).filter(name => name.endsWith('.rec'));
            }
            check(saved.length === 1 && saved[0] === 'skarvolt-session.rec', `"Save this session" downloads skarvolt-session.rec (${saved})`);
            if (saved.length === 1) {
                const file = path.join(downloads, saved[0]);
                check(readFileSync(file, 'utf8').startsWith('# Skarvolt '), 'the saved session names the game on its first line');
                const trace = execFileSync(process.env.SKARVOLT_SIM, [file]).toString();
                const crashes = [...trace.matchAll(/^crash (\d+)$/gm)].map(m => +m[1]);
                check(crashes.length === 2 && crashes[0] === shown[0] && crashes[1] === shown[1] && shown[1] >= 0,
                      `the simulator replays the saved session with the scores the page showed (${crashes} against ${shown})`);
            }
        } finally {
            rmSync(downloads, { recursive: true, force: true });
        }
        if (failures > failed)
            dumpConsole(page);
    } else if (wanted('saved')) {
        console.log('skip  a saved session replayed by the simulator (SKARVOLT_SIM not set)');
    }
    // What the page reads of a recording is bounded: an answer that goes on and on is read
    // to the limit and no further, a file chosen past it is not read at all, and one that
    // the page's memory cannot hold is refused by one line, never an abort.
    if (wanted('limits')) {
        const page = await openPage(browser);
        const failed = failures;
        const problem = () => page.waitForFunction(() => !document.getElementById('watch-problem').hidden, { timeout: 60000 })
            .then(() => page.$eval('#watch-problem', note => note.textContent), () => '(nothing)');
        const MIB = 1 << 20;
        for (const [name, how] of [['endless.rec', 'without its length'], ['told.rec', 'with its length told']]) {
            endless.ended = null;
            await page.goto(`${base}?seed=1&play=runs/${name}`);
            const said = await problem();
            check(said === `skarvolt: ${name}: larger than 64 MiB, more than any recording holds`,
                  `an address answering a gigabyte ${how} is refused on the page: "${said}"`);
            const ended = endless.ended && await Promise.race([endless.ended, settled(page).then(() => 'still sending')]);
            check(ended === 'cancelled' && endless.sent <= 96 * MIB,
                  `and the page stopped reading it at the limit (${ended}, ${(endless.sent / MIB).toFixed(0)} MiB sent)`);
        }
        const dir = mkdtempSync(path.join(os.tmpdir(), 'skarvolt-web-'));
        try {
            const input = await page.$('#watch-file');
            await page.evaluate(() => { document.getElementById('watch-problem').hidden = true; });
            const big = path.join(dir, 'big.rec');
            writeFileSync(big, '');
            truncateSync(big, 1 << 30);
            await input.uploadFile(big);
            let said = await problem();
            check(said === 'skarvolt: big.rec: larger than 64 MiB, more than any recording holds',
                  `a file of a gigabyte chosen is refused unread: "${said}"`);
            // The page's memory may not grow: a recording of 32 MiB does not fit in it.
            await page.evaluate(() => {
                document.getElementById('watch-problem').hidden = true;
                window.grow = WebAssembly.Memory.prototype.grow;
                WebAssembly.Memory.prototype.grow = () => { throw new RangeError('out of memory, as the test has it'); };
            });
            const huge = path.join(dir, 'huge.rec');
            writeFileSync(huge, '');
            truncateSync(huge, 32 * MIB);
            await input.uploadFile(huge);
            said = await problem();
            check(said === 'skarvolt: huge.rec: not enough memory to hold it',
                  `a recording the page's memory cannot hold is refused by one line: "${said}"`);
            await page.evaluate(() => { WebAssembly.Memory.prototype.grow = window.grow; });
            const going = await page.evaluate(() => !document.body.classList.contains('failed'));
            check(going, 'and the game has not stopped');
            if (going) {
                await holdToCrash(page);
                check(showsText(await canvasPicture(page), font, '45 (HS: 45)'), 'a run held to its crash still shows "45 (HS: 45)"');
            }
        } finally {
            rmSync(dir, { recursive: true, force: true });
        }
        if (failures > failed)
            dumpConsole(page);
    }

    // A quit leaves nothing behind: after thousands of quits and "Play again" (as many as
    // once overflowed the WebAssembly stack), the stack is where it was, and q still ends
    // the game.
    if (wanted('quit-cycles')) {
        const page = await openPage(browser);
        const failed = failures;
        await page.goto(`${base}?seed=1`);
        await settled(page);
        const cycles = 17000;
        const result = await page.evaluate(n => {
            const again = document.getElementById('again');
            const before = Module.stackSave();
            for (let i = 0; i < n; i++) {
                document.dispatchEvent(new KeyboardEvent('keydown', { key: 'q' }));
                document.dispatchEvent(new KeyboardEvent('keyup', { key: 'q' }));
                if (!document.body.classList.contains('ended'))
                    return { cycles: i, lower: before - Module.stackSave() };
                again.click();
            }
            return { cycles: n, lower: before - Module.stackSave() };
        }, cycles);
        check(result.cycles === cycles && result.lower === 0,
              `${result.cycles} quits and "Play again" leave the WebAssembly stack where it was (${result.lower} bytes lower)`);
        await settled(page);
        const ended = await quit(page);
        check(ended, 'and q still ends the game');
        if (ended) {
            await playAgain(page);
            await holdToCrash(page);
            check(showsText(await canvasPicture(page), font, '45 (HS: 45)'), 'and a run after them still crashes at "45 (HS: 45)"');
        }
        if (failures > failed)
            dumpConsole(page);
    }

    // The viewer's buttons are pictures and words, never symbols that a browser's fonts may
    // lack, and on a phone they share one row.
    for (const screen of wanted('buttons') ? [[360, 740, 3, true], [320, 568, 2, true]] : []) {
        const page = await openPage(browser, { screen, room: null });
        const failed = failures;
        await page.goto(`${base}?play=runs/three-runs.rec`);
        await page.waitForFunction(() => document.body.classList.contains('watching'), { timeout: 15000 }).catch(() => {});
        const row = await page.evaluate(() => {
            const buttons = [...document.querySelectorAll('#watch button')];
            const boxes = buttons.map(button => button.getBoundingClientRect());
            return {
                buttons: buttons.length,
                rows: new Set(boxes.map(box => Math.round(box.top))).size,
                inside: boxes.every(box => box.left >= 0 && box.right <= innerWidth),
                clipped: buttons.filter(button => button.scrollWidth > button.clientWidth).map(button => button.title),
                symbols: buttons.filter(button => /[\u2300-\u2bff\ufe0e\ufe0f]/.test(button.textContent)).map(button => button.title),
                pictures: [...document.querySelectorAll('#watch button svg')]
                    .filter(svg => svg.getBoundingClientRect().width > 0).length,
            };
        });
        const at = `at ${screen[0]}x${screen[1]}`;
        check(row.buttons === 8 && row.rows === 1 && row.inside && row.clipped.length === 0,
              `${at} the viewer's ${row.buttons} buttons stand on one row (${row.rows}), in view, none cut (${row.clipped})`);
        check(row.symbols.length === 0 && row.pictures === 3,
              `${at} they hold no symbol a font may lack (${row.symbols}), and 3 pictures drawn (${row.pictures})`);
        if (failures > failed)
            dumpConsole(page);
    }

    // Page Up while a run plays goes to its start; again within a second, or within the
    // run's first second, to the run before: from the button under the canvas as from
    // the key.
    if (wanted('page-up')) {
        const page = await openPage(browser);
        const failed = failures;
        await page.goto(`${base}?play=runs/three-runs.rec`);
        await page.waitForFunction(() => document.body.classList.contains('watching'), { timeout: 15000 }).catch(() => {});
        const run = async () => +((await page.evaluate(() => document.title)).match(/run (\d+)/) || [0, 0])[1];
        const pause = ms => new Promise(resolve => setTimeout(resolve, ms));
        const previous = '#watch [data-special="104"]';
        // Run 2 lasts 248 ticks, three seconds.
        for (let i = 0; i < 2; i++)
            await page.keyboard.press('PageDown');
        await pause(1500);
        const before = await run();
        await page.click(previous);
        await pause(300);
        const first = await run();
        await page.click(previous);
        check(before === 2 && first === 2 && await run() === 1,
              `in run 2, Page Up's button goes to its start, and again 0.3 s later to run 1 (runs ${before}, ${first}, ${await run()})`);
        await page.keyboard.press('PageDown');
        await pause(300);
        const second = await run();
        await page.click(previous);
        check(second === 2 && await run() === 1,
              `0.3 s into run 2, Page Up's button goes to run 1 (runs ${second}, ${await run()})`);
        await page.keyboard.press('PageDown');
        await pause(300);
        await page.keyboard.press('PageUp');
        check(await run() === 1, `and so does the key (run ${await run()})`);
        if (failures > failed)
            dumpConsole(page);
    }
    // Racing a ghost: the page's own session of a held run, raced with the same hold, stays
    // under the player's ship to a tie; a run that lets go parts from it, grey, and g and
    // the button hide it. "Play again" races again, "Stop racing" ends the race, and a
    // file that cannot be raced is refused by its line.
    if (wanted('race')) {
        const page = await openPage(browser);
        const failed = failures;
        await page.goto(`${base}?seed=1`);
        await settled(page);
        await holdToCrash(page);
        const recorded = await canvasPicture(page);
        const session = await page.evaluate(() => {
            Module._page_session_recording();
            return new TextDecoder().decode(Module.sessionRecording);
        });
        const dir = mkdtempSync(path.join(os.tmpdir(), 'skarvolt-web-race-'));
        const raceFile = async (name, text) => {
            const file = path.join(dir, name);
            writeFileSync(file, text);
            await page.evaluate(() => { document.getElementById('watch-problem').hidden = true; });
            const drawn = await framesDrawn(page);
            await (await page.$('#race-file')).uploadFile(file);
            await page.waitForFunction(() => document.getElementById('race').checkVisibility()
                                       || document.getElementById('watch-problem').checkVisibility(), { timeout: 5000 }).catch(() => {});
            if (await page.evaluate(() => document.getElementById('race').checkVisibility()))
                await settled(page, drawn);
        };
        const shown = id => page.evaluate(id => {
            const element = document.getElementById(id);
            return element && element.checkVisibility() ? element.textContent.trim() : null;
        }, id);
        try {
            await raceFile('held \u00fcber.rec', session);
            check(await shown('race-about') === 'Racing held \u00fcber.rec: a run of 45 in the tunnel of seed 1.',
                  `a recording chosen to race is raced: "${await shown('race-about')}"`);
            check(showsText(await canvasPicture(page), font, 'HS: 45'), 'the race starts on the title screen, the best kept');
            const own = await raceHeld(page);
            const crash = await canvasPicture(page);
            check(/^ghost 45 \u00b7 you \d+$/.test(own.during) && own.after === 'ahead by 0' && await page.title() === 'ahead by 0',
                  `its own run held again: "${own.during}", then "${own.after}", in the page's title too`);
            check(ghostPixels(crash) === 0 && agreement(crash, recorded, 0) === 1,
                  `the ghost stays under the ship: the crash is the recorded one to the pixel (${ghostPixels(crash)} grey)`);
            const saved = await page.evaluate(() => {
                Module._page_session_recording();
                return new TextDecoder().decode(Module.sessionRecording);
            });
            check(/\n# ghost: run of seed 1, score 45\nseed 1\n/.test(saved), 'the session saved while racing names the ghost');

            // Up for 20 ticks, then let go: the ghost falls apart from the held ship.
            await raceFile('falls.rec', '# Skarvolt 1.2 recording\nseed 1\npress\ntick 20\nrelease\ntick 5000\n');
            const ghostScore = +((await shown('race-about') || '').match(/a run of (\d+)/) || [0, -1])[1];
            const parted = await raceHeld(page);
            const expected = ghostScore >= 45 ? `behind by ${ghostScore - 45}` : `ahead by ${45 - ghostScore}`;
            check(parted.after === expected, `a ghost that lets go after 20 ticks parts: "${parted.after}" (its run of ${ghostScore})`);
            const greyShown = ghostPixels(await canvasPicture(page));
            check(greyShown > 20, `it shows grey beside the ship (${greyShown} pixels)`);
            await page.keyboard.press('g');
            await settled(page);
            const hidden = ghostPixels(await canvasPicture(page));
            await page.click('#race-hide');
            await settled(page);
            // (The burst, drawn afresh at every frame, covers a few pixels more or less.)
            check(hidden === 0 && ghostPixels(await canvasPicture(page)) > 20,
                  `g hides it and the button under the canvas shows it again (${hidden}, then ${ghostPixels(await canvasPicture(page))})`);

            check(await quit(page), 'q ends the race as it ends a game');
            await playAgain(page);
            check(await shown('race-about') === `Racing falls.rec: a run of ${ghostScore} in the tunnel of seed 1.`
                  && (await raceHeld(page)).after === expected,
                  '"Play again" races the same ghost again');
            await page.click('#race-end');
            await settled(page);
            check(await shown('race') === null && await page.title() === 'Skarvolt',
                  '"Stop racing" gives back the page\'s game');
            await holdToCrash(page);
            check(ghostPixels(await canvasPicture(page)) === 0, 'with no ghost beside it');

            // Named by the address, a recording of this site is raced; "Stop racing" takes it
            // out of the address, so that a reload plays what is shown.
            await page.goto(`${base}?seed=1&race=runs/three-runs.rec`);
            await page.waitForFunction(() => document.getElementById('race').checkVisibility(), { timeout: 15000 }).catch(() => {});
            check(await shown('race-about') === 'Racing three-runs.rec: a run of 45 in the tunnel of seed 1.',
                  `?race= races a recording of the site: "${await shown('race-about')}"`);
            await page.click('#race-end');
            await settled(page);
            check(new URL(page.url()).search === '?seed=1' && await shown('race') === null,
                  `"Stop racing" leaves the address ${new URL(page.url()).search}`);

            // A seed past 2^31 is said as the recording names it, never as a negative number.
            await raceFile('high.rec', '# Skarvolt 1.2 recording\nseed 4000000000\npress\ntick 20\nrelease\ntick 5000\n');
            check(/ in the tunnel of seed 4000000000\.$/.test(await shown('race-about') || ''),
                  `a ghost of seed 4000000000 is said to fly it: "${await shown('race-about')}"`);
            await page.click('#race-end');
            await settled(page);

            // Refused by their line, and what was shown goes on.
            const header = '# Skarvolt 1.2 recording\n';
            for (const [name, text, said] of [
                ['uncrashed.rec', `${header}seed 1\npress\ntick 3\n`,
                 'skarvolt: cannot race uncrashed.rec: no run in it starts from a "seed" line and ends in a crash'],
                ['word.rec', `${header}seed 1\npress\nfly 3\n`, 'skarvolt: word.rec: line 4: '],
            ]) {
                await raceFile(name, text);
                check((await shown('watch-problem') || '').startsWith(said) && await shown('race') === null,
                      `${name} is refused: "${await shown('watch-problem')}"`);
            }
        } finally {
            rmSync(dir, { recursive: true, force: true });
        }
        if (failures > failed)
            dumpConsole(page);
    }
    // The site alone, on a server of its own: nothing of the game's server shows. Served by
    // the game's server: the tunnel of the day, flown, submitted under a name, ranked on
    // the board of its seed and watched from there; a name kept for the next visit.
    if (wanted('daily')) {
        const page = await openPage(browser);
        const failed = failures;
        await page.goto(`${base}?seed=1`);
        await settled(page);
        await new Promise(resolve => setTimeout(resolve, 500));
        check(await page.evaluate(() => document.getElementById('compete').hidden),
              'on a site without the game\'s server, its parts stay hidden');
        if (failures > failed)
            dumpConsole(page);
    }
    if (wanted('daily') && process.env.SKARVOLT_SERVER) {
        const server = await startServer(process.env.SKARVOLT_SERVER, site);
        const page = await openPage(browser);
        const failed = failures;
        try {
            const daily = await (await fetch(`${server.address}api/daily`)).json();
            await page.goto(server.address);
            await settled(page);
            await page.waitForFunction(() => !document.getElementById('compete').hidden, { timeout: 5000 }).catch(() => {});
            const shown = id => page.evaluate(id => {
                const element = document.getElementById(id);
                return element && element.checkVisibility() ? element.textContent.trim() : null;
            }, id);
            check(await shown('daily') === 'Tunnel of the day' && await shown('board-box') === null,
                  'served by the game\'s server, the page offers the tunnel of the day, and no board for a random tunnel');
            let drawn = await framesDrawn(page);
            await page.click('#daily');
            await settled(page, drawn);
            const address = new URL(page.url());
            check(address.searchParams.get('seed') === String(daily.seed) && (await shown('flying') || '').includes(String(daily.seed)),
                  `"Tunnel of the day" flies the server's seed ${daily.seed}, as the address says (${address.search}): "${await shown('flying')}"`);
            await page.waitForFunction(() => document.getElementById('board-box').checkVisibility(), { timeout: 5000 }).catch(() => {});
            check(await shown('board-empty') === 'No run on this board yet.', 'its board is shown, empty');
            check(/category is what its recording declares/.test(await shown('board-note') || ''),
                  `the board says a category is what a recording declares: "${await shown('board-note')}"`);

            await holdToCrash(page);
            const score = scoreShown(await canvasPicture(page));
            check(score > 0 && (await shown('submit-run') || '').endsWith(` ${score}`),
                  `after the crash at ${score} the page offers to submit it: "${await shown('submit-run')}"`);
            // A name the server refuses is said on the page, by the server's reason.
            await page.type('#name', 'no/slash');
            await page.click('#submit');
            await page.waitForFunction(() => document.getElementById('compete-problem').checkVisibility(), { timeout: 5000 }).catch(() => {});
            check(/^The run was not entered: a name is 1 to 20/.test(await shown('compete-problem') || ''),
                  `a name the server refuses is said: "${await shown('compete-problem')}"`);
            await page.$eval('#name', input => { input.value = ''; });
            await page.type('#name', 'Ann-1 b.c_d');
            await page.click('#submit');
            await page.waitForFunction(() => document.getElementById('submitted').checkVisibility(), { timeout: 5000 }).catch(() => {});
            check(await shown('submitted') === `Submitted: ${score}, 1st of 1 today (standard).`,
                  `submitted, the run's place on the day's board is said: "${await shown('submitted')}"`);
            await page.waitForFunction(() => document.querySelectorAll('#board tbody tr').length > 0, { timeout: 5000 }).catch(() => {});
            const rows = () => page.$$eval('#board tbody tr', rows => rows.map(row => [...row.cells].map(cell => cell.innerText.trim())));
            check(JSON.stringify(await rows()) === JSON.stringify([['1.', 'Ann-1 b.c_d', String(score), 'standard, timed', 'Watch Race Verify']])
                  && await page.$eval('#board tbody tr', row => row.classList.contains('own'))
                  && await shown('board-title') === `The board of the day, ${daily.day}`,
                  `the day's board shows it, timed by the attempt told at its press, as your own row: ${JSON.stringify(await rows())}`);
            check(JSON.stringify(await page.$$eval('#board thead th', cells => cells.map(cell => cell.textContent)))
                  === JSON.stringify(['Rank', 'Name', 'Score', 'Played', '']), 'the board has a header row');
            // What Submit sends, and what the server answers of it.
            const posted = [];
            page.on('request', request => {
                if (request.method() === 'POST' && request.url().includes('/api/runs'))
                    posted.push({ body: request.postData(), key: request.headers()['x-skarvolt-key'] });
            });
            const answers = [];
            page.on('response', response => {
                if (response.request().method() === 'POST' && response.url().includes('/api/runs'))
                    answers.push(response.json().catch(() => null));
            });
            // The next run flies the same tunnel: submitted with the session, it is timed by
            // its own attempt, and the board keeps the name's best once.
            const first = await canvasPicture(page);
            await holdToCrash(page);
            check(agreement(await canvasPicture(page), first, 0) === 1, 'the next run flies the tunnel of the day again');
            await page.click('#submit');
            await page.waitForFunction(() => document.getElementById('submitted').checkVisibility()
                                       && document.getElementById('submit-row').hidden, { timeout: 5000 }).catch(() => {});
            check(await shown('submitted') === `Submitted: ${score}, 1st of 1 today (standard).`
                  && await shown('compete-problem') === null,
                  `submitted too, under the name kept: "${await shown('submitted')}" ${await shown('compete-problem') || ''}`);
            check((await rows()).length === 1, 'the board keeps the best run of each name');
            // The session holds two runs: Submit sent the last alone, with the name's key.
            const answer = await answers[0];
            const seedLines = posted.length === 1 ? posted[0].body.split('\n').filter(line => /^seed /.test(line)) : [];
            check(posted.length === 1 && JSON.stringify(seedLines) === JSON.stringify([`seed ${daily.seed}`])
                  && /^# Skarvolt /.test(posted[0].body) && /^[0-9a-f]{64}$/.test(posted[0].key || '')
                  && answer && answer.runs.length === 1 && answer.runs[0].score === score,
                  `Submit sends the run it names alone, cut from the session, with the name's key: ${posted.length} sent, ` +
                  `${JSON.stringify(seedLines)}, answered ${JSON.stringify(answer && answer.runs)}`);

            // Watched from the board: the run the server flew, to the same crash.
            await clickNow(page, '#board tbody button.watch');
            await page.waitForFunction(() => document.body.classList.contains('watching'), { timeout: 5000 }).catch(() => {});
            check(await page.$eval('#board tbody tr', row => row.cells[4].innerText.trim()) === 'Watch Stop watching Race Verify',
                  '"Stop watching" stands beside Watch while the run is watched');
            await page.click('#watch [data-key="+"]');
            await page.waitForFunction(() => /ended$/.test(document.title), { timeout: 15000 }).catch(() => {});
            await settled(page);
            check(/^Ann-1 b\.c_d/.test(await page.title()) && showsText(await canvasPicture(page), font, `${score} (HS: ${score})`),
                  `"Watch" shows the run to its crash at ${score} ("${await page.title()}")`);
            drawn = await framesDrawn(page);
            await clickNow(page, '#board tbody button.stop-watching');
            await settled(page, drawn);
            check(!(await page.evaluate(() => document.body.classList.contains('watching')))
                  && await page.$eval('#board tbody tr', row => row.cells[4].innerText.trim()) === 'Watch Race Verify'
                  && new URL(page.url()).searchParams.get('seed') === String(daily.seed),
                  '"Stop watching" gives back a game of the tunnel of the day');

            // Raced from the board: the same hold ties with it.
            await quit(page);
            await playAgain(page);
            await page.waitForFunction(() => document.querySelectorAll('#board tbody tr').length > 0, { timeout: 5000 }).catch(() => {});
            drawn = await framesDrawn(page);
            await clickNow(page, '#board tbody button.race');
            await page.waitForFunction(() => document.getElementById('race').checkVisibility(), { timeout: 5000 }).catch(() => {});
            await settled(page, drawn);
            check(await shown('race-about') === `Racing Ann-1 b.c_d ${score}: a run of ${score} in the tunnel of seed ${daily.seed}.`,
                  `"Race" races the run: "${await shown('race-about')}"`);
            // The ghost's button says what it does, whether pressed or the g key is.
            const labels = [await shown('race-hide')];
            await page.click('#race-hide');
            labels.push(await shown('race-hide'));
            await page.keyboard.press('g');
            labels.push(await shown('race-hide'));
            await page.keyboard.press('g');
            labels.push(await shown('race-hide'));
            check(JSON.stringify(labels) === JSON.stringify(['Hide the ghost', 'Show the ghost', 'Hide the ghost', 'Show the ghost']),
                  `the ghost's Hide/Show label follows its state: ${JSON.stringify(labels)}`);
            await page.keyboard.press('g');
            const raced = await raceHeld(page);
            check(raced.after === 'ahead by 0' && (await shown('submit-run') || '').endsWith(` ${score}`),
                  `held again, it ties ("${raced.after}"), and the run may be submitted to its board`);
            await page.evaluate(() => { document.getElementById('submitted').hidden = true; });
            await page.click('#submit');
            await page.waitForFunction(() => document.getElementById('submitted').checkVisibility(), { timeout: 5000 }).catch(() => {});
            check(await shown('submitted') === `Submitted: ${score}, 1st of 1 today (standard).`,
                  `the session raced, which names its ghost, is taken by the server: "${await shown('submitted')}"`);

            // The name is kept for the next visit; the address keeps the tunnel and its board.
            await page.reload();
            await settled(page);
            await page.waitForFunction(() => document.querySelectorAll('#board tbody tr').length > 0, { timeout: 5000 }).catch(() => {});
            check(await page.$eval('#name', input => input.value) === 'Ann-1 b.c_d' && (await rows()).length === 1,
                  'after a reload the name is kept and the board of the tunnel is shown again');

            // A server that does not answer is said so in the player's words, not the browser's.
            await page.setRequestInterception(true);
            const unanswered = request => request.url().includes('/api/runs')
                ? request.abort('connectionrefused') : request.continue();
            page.on('request', unanswered);
            await holdToCrash(page);
            await page.click('#submit');
            await page.waitForFunction(() => document.getElementById('compete-problem').checkVisibility(), { timeout: 5000 }).catch(() => {});
            check(await shown('compete-problem') === 'The run was not entered: The server did not answer',
                  `a server that does not answer is said so: "${await shown('compete-problem')}"`);
            page.off('request', unanswered);
            await page.setRequestInterception(false);

            // A board whose name holds markup (as no server of ours gives it) shows it as text.
            const markup = '<img src=x onerror="window.injected=1">';
            await page.setRequestInterception(true);
            page.on('request', request => {
                if (!request.url().includes('/api/days/'))
                    return request.continue();
                request.respond({ status: 200, contentType: 'application/json', body: JSON.stringify({
                    seed: daily.seed,
                    entries: [{ rank: 1, name: markup, score: 7, category: 'standard', timed: false, id: 1, when: '2026-01-01T00:00:00Z' }],
                }) });
            });
            await page.reload();
            await settled(page);
            await page.waitForFunction(() => document.querySelector('#board tbody tr .name'), { timeout: 5000 }).catch(() => {});
            check(await page.evaluate(text => document.querySelector('#board .name').textContent === text
                                      && !document.querySelector('#board img') && window.injected === undefined, markup),
                  'a name holding markup is shown as its text, never as markup');
        } finally {
            server.stop();
        }
        if (failures > failed)
            dumpConsole(page);
    } else if (wanted('daily')) {
        console.log('skip  the tunnel of the day with the game\'s server (SKARVOLT_SERVER not set)');
    }

    // The day's board as a player finds it: a name claimed by another browser, a board of
    // more names than it shows, with long names, at a desktop's size and on a phone, and
    // one of its runs verified in the server's log by the page, and caught when altered.
    if (wanted('board') && process.env.SKARVOLT_SERVER) {
        const server = await startServer(process.env.SKARVOLT_SERVER, site);
        const pages = [];
        const failed = failures;
        try {
            const daily = await (await fetch(`${server.address}api/daily`)).json();
            const send = async (name, text, key) => {
                const response = await fetch(`${server.address}api/runs?name=${encodeURIComponent(name)}`, {
                    method: 'POST', body: text, headers: key ? { 'X-Skarvolt-Key': key } : {} });
                return { status: response.status, body: await response.json() };
            };
            // Runs of the day's tunnel that flutter at the middle: each its own, most of
            // them outlasting a run held to the top. Twenty-two names above the page's.
            const above = [];
            for (let i = 0; above.length < 22 && i < 200; i++) {
                const beat = 3 + i % 5, first = 1 + Math.floor(i / 5);
                let text = `# Skarvolt 1.0 recording\nseed ${daily.seed}\npress\ntick ${first}\nrelease\n`;
                for (let n = 0; n < 60; n++)
                    text += `tick ${beat}\npress\ntick ${beat}\nrelease\n`;
                text += 'tick 2000\nframe\n';
                const name = above.length % 3 === 0 ? `Wilhelmina_Bergstro${String.fromCharCode(97 + above.length)}`
                                                    : `flutter ${above.length}`;
                const answer = await send(name, text);
                if (answer.status === 201 && answer.body.runs[0].score > 45)
                    above.push(name);
            }
            const open = async screen => {
                const page = await openPage(browser, { screen, room: null });
                pages.push(page);
                await page.goto(server.address);
                await settled(page);
                await page.waitForFunction(() => !document.getElementById('compete').hidden, { timeout: 5000 }).catch(() => {});
                const drawn = await framesDrawn(page);
                await page.click('#daily');
                await settled(page, drawn);
                return page;
            };
            const page = await open([1280, 800, 1, false]);
            await holdToCrash(page);
            await page.type('#name', 'Ann');
            await page.click('#submit');
            await page.waitForFunction(() => document.getElementById('submitted').checkVisibility(), { timeout: 5000 }).catch(() => {});
            const said = await page.$eval('#submitted', note => note.textContent);
            const place = above.length + 1;
            check(above.length === 22 && said === `Submitted: 45, ${place}rd of ${place} today (standard).`,
                  `the answer gives the run's place on the day's board, ${above.length} names above: "${said}"`);
            await page.waitForFunction(() => document.querySelector('#board tr.own'), { timeout: 5000 }).catch(() => {});
            const board = await page.evaluate(() => {
                const rows = [...document.querySelectorAll('#board tbody tr')];
                const about = document.getElementById('about').getBoundingClientRect();
                const table = document.getElementById('board').getBoundingClientRect();
                // Each name on as many lines as it has words at most, and each word on one.
                const broken = [...document.querySelectorAll('#board td.name')].filter(cell => {
                    const range = document.createRange();
                    range.selectNodeContents(cell);
                    const lines = new Set([...range.getClientRects()].map(r => Math.round(r.top)));
                    return lines.size > cell.textContent.split(' ').length;
                }).map(cell => cell.textContent);
                return { rows: rows.length, own: rows.filter(row => row.classList.contains('own')).map(row => row.innerText.split('\t').slice(0, 3)),
                         last: rows[rows.length - 1].classList.contains('own'), gap: rows[rows.length - 2].classList.contains('gap'),
                         broken, inside: table.right <= about.right + 1 && table.left >= about.left - 1,
                         widths: [Math.round(table.width), Math.round(about.width)] };
            });
            check(board.rows === 22 && board.last && board.gap && JSON.stringify(board.own) === JSON.stringify([[`${place}.`, 'Ann', '45']]),
                  `at 1280×800 the board shows its first 20 and, below them, your own row, marked: ${JSON.stringify(board)}`);
            check(board.broken.length === 0 && board.inside,
                  `at 1280×800 no name breaks inside a word, and the board stays in its column: ${JSON.stringify(board.broken)}`);

            // Verify on your own row: the run's leaf, recording and inclusion proof checked in
            // the page against the log's signed checkpoint, in a tree of more than 22 runs.
            const verified = async (row = 'tr.own') => {
                await page.evaluate(() => { document.getElementById('verified').hidden = true; });
                await page.click(`#board ${row} button.verify`);
                await page.waitForFunction(() => document.getElementById('verified').checkVisibility()
                                           && !/^Checking/.test(document.getElementById('verified').textContent),
                                           { timeout: 5000 }).catch(() => {});
                return page.$eval('#verified', note => note.textContent);
            };
            const ownId = await page.$eval('#board tr.own', row => row.dataset.id);
            const head = (await (await fetch(`${server.address}api/log/checkpoint`)).text()).split('\n');
            const logged = await (await fetch(`${server.address}api/runs/${ownId}`)).json();
            const good = await verified();
            check(good === `Run ${ownId} (Ann, 45) is in the log: entry ${logged.log_index} of a tree of size ${head[1]}, `
                           + 'root checked, and signed by the log\'s key.',
                  `"Verify" checks the run's proof and the checkpoint's signature in the page: "${good}"`);
            // The board's first run, entered early: its proof climbs from the tree's left side.
            const firstId = await page.$eval('#board tbody tr', row => row.dataset.id);
            const first = await verified('tr:first-child');
            check(new RegExp(`^Run ${firstId} \\(.+ \\d+\\) is in the log: entry \\d+ of a tree of size ${head[1]}, root checked, and signed`).test(first),
                  `so does the board's first run's: "${first}"`);
            // The server's answers altered on their way: each is caught, and said.
            const flip = (base64, at) => {
                const bytes = Buffer.from(base64, 'base64');
                bytes[at % bytes.length] ^= 1;
                return bytes.toString('base64');
            };
            const altered = [
                ['/api/log/proof', body => JSON.stringify({ ...JSON.parse(body), proof: JSON.parse(body).proof.map((h, i) => i === 0 ? flip(h, 5) : h) }),
                 'its proof does not lead to the checkpoint\'s root'],
                ['/api/log/checkpoint', body => body.replace(/^(.*\n.*\n)(.*)/, (all, top, root) => top + flip(root, 0)),
                 'the checkpoint\'s signature is not the log key\'s'],
                ['/api/log/entries', body => {
                    const answer = JSON.parse(body);
                    const leaf = Buffer.from(answer.entries[0].leaf, 'base64').toString('latin1');
                    answer.entries[0].leaf = Buffer.from(leaf.replace('\nscore 45\n', '\nscore 46\n'), 'latin1').toString('base64');
                    return JSON.stringify(answer);
                },
                 `the log's entry ${logged.log_index} is not this run as the server shows it`],
                ['/recording', body => body.replace('press', 'release'),
                 `its recording is not the one in the log's entry ${logged.log_index}`],
            ];
            for (const [route, alter, why] of altered) {
                await page.setRequestInterception(true);
                const intercept = async request => {
                    if (!new URL(request.url()).pathname.endsWith(route))
                        return request.continue();
                    const response = await fetch(request.url());
                    request.respond({ status: 200, contentType: response.headers.get('content-type') || 'text/plain', body: alter(await response.text()) });
                };
                page.on('request', intercept);
                const said = await verified();
                page.off('request', intercept);
                await page.setRequestInterception(false);
                check(said === `Run ${ownId} is not shown to be in the log: ${why}.`
                      && await page.$eval('#verified', note => getComputedStyle(note).color) === 'rgb(255, 144, 128)',
                      `${route} altered, Verify fails and says why: "${said}"`);
            }

            // Another browser (no key) under the same name: refused, said plainly, nothing entered.
            const other = await open([1280, 800, 1, false]);
            await holdToCrash(other);
            await other.type('#name', 'ann');
            await other.click('#submit');
            await other.waitForFunction(() => document.getElementById('compete-problem').checkVisibility(), { timeout: 5000 }).catch(() => {});
            const taken = await other.$eval('#compete-problem', note => note.textContent);
            const day = await (await fetch(`${server.address}api/days/${daily.day}?limit=100`)).json();
            check(taken === 'The run was not entered: the name ann is taken by another player. Choose another name.'
                  && day.entries.length === place,
                  `a name another browser claimed is said to be taken, and nothing is entered: "${taken}"`);

            // On a phone held upright the canvas keeps its share of the screen, the board below.
            const phone = await open([390, 844, 3, true]);
            await phone.waitForFunction(() => document.getElementById('board-box').checkVisibility(), { timeout: 5000 }).catch(() => {});
            const layout = await phone.evaluate(() => {
                const canvas = document.getElementById('canvas').getBoundingClientRect();
                const box = document.getElementById('board-box').getBoundingClientRect();
                return { canvas: canvas.height, bottom: canvas.bottom, board: box.top, screen: window.innerHeight };
            });
            check(layout.canvas >= 0.45 * 844 && layout.board >= layout.bottom,
                  `at 390×844 the canvas keeps ${Math.round(layout.canvas)} px of 844 (at least 45%), the board below it: ${JSON.stringify(layout)}`);

            // A run flown slowed after one at the full pace: cut from the session, it keeps
            // the pace it was flown at, and its category.
            const slow = await open([1280, 800, 1, false]);
            await holdToCrash(slow);
            await slow.$eval('#speed', input => {
                input.value = '70';
                input.dispatchEvent(new Event('input', { bubbles: true }));
            });
            await slow.focus('#canvas');
            await holdToCrash(slow);
            await slow.type('#name', 'Slow');
            await slow.click('#submit');
            await slow.waitForFunction(() => document.getElementById('submitted').checkVisibility(), { timeout: 5000 }).catch(() => {});
            const slowSaid = await slow.$eval('#submitted', note => note.textContent);
            check(/^Submitted: 45, \d+\w\w of \d+ today \(assisted\)\.$/.test(slowSaid),
                  `the last run of a session, flown at 70% after one at the full pace, is sent as assisted: "${slowSaid}"`);
        } finally {
            server.stop();
        }
        if (failures > failed)
            pages.forEach(dumpConsole);
    }

    // The day's end with the clocks of the server (faketime) and of the page moved to a few
    // seconds before midnight: a page opened from an address of the day before flies today's
    // tunnel, its board is read again within 30 s, and the new day is said and offered.
    const faketime = ['/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1', '/usr/lib/aarch64-linux-gnu/faketime/libfaketime.so.1']
        .find(existsSync);
    if (wanted('new-day') && process.env.SKARVOLT_SERVER && faketime) {
        const midnight = new Date(); midnight.setUTCHours(24, 0, 0, 0);
        const start = new Date(midnight.getTime() - 12000);
        const fake = start.toISOString().replace('T', ' ').replace(/\.\d+Z$/, '');
        const server = await startServer(process.env.SKARVOLT_SERVER, site,
                                         { ...process.env, LD_PRELOAD: faketime, FAKETIME: `@${fake}`, DONT_FAKE_MONOTONIC: '1' });
        const shift = start.getTime() - Date.now();
        const page = await openPage(browser);
        await page.evaluateOnNewDocument(shift => {
            const RealDate = Date;
            class ShiftedDate extends RealDate {
                constructor(...given) { if (given.length === 0) super(RealDate.now() + shift); else super(...given); }
                static now() { return RealDate.now() + shift; }
            }
            window.Date = ShiftedDate;
        }, shift);
        const failed = failures;
        try {
            const today = await (await fetch(`${server.address}api/daily`)).json();
            const yesterdayDay = new Date(Date.parse(today.day) - 86400000).toISOString().slice(0, 10);
            const yesterday = await (await fetch(`${server.address}api/daily?day=${yesterdayDay}`)).json();
            await page.goto(`${server.address}?seed=${yesterday.seed}&daily=1`);
            await settled(page);
            await page.waitForFunction(seed => new URL(location.href).searchParams.get('seed') === String(seed),
                                       { timeout: 5000 }, today.seed).catch(() => {});
            check(new URL(page.url()).searchParams.get('seed') === String(today.seed)
                  && /tunnel of the day/.test(await page.$eval('#flying', e => e.textContent)),
                  `an address of "Tunnel of the day" made the day before flies today's tunnel (${page.url()})`);
            await page.waitForFunction(() => document.getElementById('board-empty').checkVisibility(), { timeout: 5000 }).catch(() => {});
            const sent = await fetch(`${server.address}api/runs?name=Tom`, { method: 'POST',
                body: `# Skarvolt 1.0 recording\nseed ${today.seed}\npress\ntick 100\nframe\n` });
            check(sent.status === 201, 'another player sends a run of the day');
            await page.waitForFunction(() => document.getElementById('new-day').checkVisibility(), { timeout: 20000 }).catch(() => {});
            const tomorrow = await (await fetch(`${server.address}api/daily`)).json();
            check(await page.$eval('#new-day-text', e => e.textContent) === `A new day has begun: the tunnel of ${tomorrow.day} is open.`
                  && tomorrow.day !== today.day,
                  `at midnight the page says a new day has begun: "${await page.$eval('#new-day-text', e => e.textContent)}"`);
            await page.waitForFunction(() => [...document.querySelectorAll('#board td.name')].some(cell => cell.textContent === 'Tom'),
                                       { timeout: 35000 }).catch(() => {});
            check(await page.evaluate(() => [...document.querySelectorAll('#board td.name')].map(cell => cell.textContent).join()) === 'Tom',
                  'the board shown is read again within 30 s');
            const drawn = await framesDrawn(page);
            await page.click('#new-day-fly');
            await settled(page, drawn);
            await page.waitForFunction(() => !document.getElementById('new-day').checkVisibility(), { timeout: 5000 }).catch(() => {});
            check(new URL(page.url()).searchParams.get('seed') === String(tomorrow.seed)
                  && (await page.$eval('#flying', e => e.textContent)).includes(tomorrow.day),
                  `"Fly it" flies the new day's tunnel: "${await page.$eval('#flying', e => e.textContent)}"`);
        } finally {
            server.stop();
        }
        if (failures > failed)
            dumpConsole(page);
    } else if (wanted('new-day') && process.env.SKARVOLT_SERVER) {
        console.log('skip  the day\'s end: faketime is not installed (package faketime)');
    }
} finally {
    await browser.close();
    server.close();
}
process.exit(failures > 0 ? 1 : 0);
