// Drives the demo phone page in headless Chromium as a person on a phone would: open the QR
// address, pair, follow the conversation, send a message, answer approval prompts, stop a task,
// reload (the token is kept), and lose the pairing when the device is revoked elsewhere.
//
//   node phone_page.js <page address with ?c=code> <token of a second paired phone> <screenshot folder>
//
// Prints one JSON line: {"ok": true, ...findings} or {"ok": false, "error": ..., ...}. Only the
// phone server on 127.0.0.1 is contacted.
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const { chromium } = require('playwright-core');

const [pageAddress, otherToken, shotFolder] = process.argv.slice(2);
const origin = new URL(pageAddress).origin;
const nonce = Date.now().toString(36);
const findings = { steps: [] };

function step(name) { findings.steps.push(name); }

// The second phone's requests: the changes a person at the computer (or another phone) makes.
async function api(apiPath, body) {
  const response = await fetch(origin + apiPath, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'X-ZQ-Token': otherToken },
    body: JSON.stringify(body || {}),
  });
  return { status: response.status, data: await response.json() };
}

async function conversationContains(page, text, timeout = 10000) {
  await page.waitForFunction((t) => document.getElementById('conversation').textContent.includes(t), text, { timeout });
}

async function main() {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'zq-phone-chromium.'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    viewport: { width: 390, height: 844 },
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  const pageErrors = [];
  try {
    const page = context.pages()[0] || await context.newPage();
    page.on('pageerror', (e) => pageErrors.push(String(e)));
    page.on('console', (m) => { if (m.type() === 'error') pageErrors.push('console: ' + m.text()); });
    page.setDefaultTimeout(10000);

    await page.goto(pageAddress);
    await page.waitForSelector('#remote-view:not([hidden])');
    await page.waitForFunction(() => document.getElementById('connection').textContent === '已连接');
    findings.addressAfterPairing = page.url();
    findings.tokenKept = await page.evaluate(() => /^[0-9a-f]{64}$/.test(localStorage.getItem('zq_remote_token') || ''));
    findings.deviceId = await page.evaluate(() => localStorage.getItem('zq_remote_device'));
    await conversationContains(page, '你好！');
    step('paired');

    // A change made elsewhere reaches this page through the stream, without a reload.
    await page.evaluate(() => { window.__sameDocument = true; });
    const elsewhere = 'from-elsewhere-' + nonce;
    const sent = await api('/api/send', { text: elsewhere });
    if (sent.status !== 200 || !sent.data.ok) throw new Error('second phone could not send: ' + JSON.stringify(sent));
    await conversationContains(page, '你：' + elsewhere);
    await conversationContains(page, '助手：已收到：' + elsewhere);  // the assistant's later reply
    findings.liveWithoutReload = await page.evaluate(() => window.__sameDocument === true);
    step('live update');

    // A message typed on the phone.
    findings.phoneMessage = '手机消息 ' + nonce + ' "引号" \\ </script> <b>x</b>';
    await page.fill('#message', findings.phoneMessage);
    await page.click('#send-btn');
    await conversationContains(page, '你：' + findings.phoneMessage);
    findings.messageBoxCleared = (await page.inputValue('#message')) === '';
    await conversationContains(page, '助手：已收到：' + findings.phoneMessage);
    findings.markupShownAsText = await page.evaluate(() => document.querySelectorAll('#conversation b').length === 0);
    step('sent');

    // An approval prompt, approved and then refused, from the phone.
    for (const [button, outcome] of [['#approve-btn', '已批准，任务完成。'], ['#refuse-btn', '已拒绝，任务取消。']]) {
      const task = '请审批 部署 ' + button.slice(1) + ' ' + nonce;
      await page.fill('#message', task);
      await page.click('#send-btn');
      await page.waitForSelector('#approval:not([hidden])');
      await page.waitForFunction((t) => document.getElementById('approval-msg').textContent === '助手请求执行：' + t, task);
      findings.approvalTitle = await page.textContent('#approval-title');
      findings.runningShown = await page.isVisible('#running');
      if (button === '#approve-btn' && shotFolder) await page.screenshot({ path: path.join(shotFolder, 'phone-approval.png') });
      await page.click(button);
      await page.waitForSelector('#approval', { state: 'hidden' });
      await conversationContains(page, '你：' + task + '\n助手：' + outcome);
      await page.waitForSelector('#running', { state: 'hidden' });
    }
    step('approval');

    // Stopping a task that waits.
    const waiting = '审批 停止测试 ' + nonce;
    await page.fill('#message', waiting);
    await page.click('#send-btn');
    await page.waitForSelector('#running:not([hidden])');
    await page.click('#stop-btn');
    await conversationContains(page, '你：' + waiting + '\n助手：任务已停止。');
    await page.waitForSelector('#running', { state: 'hidden' });
    step('stop');

    // A reload keeps the pairing.
    await page.reload();
    await page.waitForSelector('#remote-view:not([hidden])');
    await page.waitForFunction(() => document.getElementById('connection').textContent === '已连接');
    await conversationContains(page, '你：' + waiting);
    step('reload');
    if (shotFolder) await page.screenshot({ path: path.join(shotFolder, 'phone-conversation.png') });

    // Revoked from elsewhere: the page notices through its stream and asks to pair again.
    const revoked = await api('/api/revoke', { id: findings.deviceId });
    if (revoked.status !== 200) throw new Error('revoke failed: ' + JSON.stringify(revoked));
    const started = Date.now();
    await page.waitForSelector('#pair-view:not([hidden])', { timeout: 15000 });
    findings.revokedNoticedMs = Date.now() - started;
    findings.pairMessage = await page.textContent('#pair-error');
    findings.tokenForgotten = await page.evaluate(() => localStorage.getItem('zq_remote_token') === null);
    step('revoked');

    // A wrong code typed by hand is refused with the server's message.
    await page.fill('#pair-code', '12345');
    await page.click('#pair-btn');
    findings.shortCodeMessage = await page.textContent('#pair-error');
    step('wrong code');
  } finally {
    findings.pageErrors = pageErrors;
    await context.close();
    fs.rmSync(profile, { recursive: true, force: true });
  }
}

const limit = setTimeout(() => {
  console.log(JSON.stringify({ ok: false, error: 'timed out', ...findings }));
  process.exit(2);
}, 90000);
main().then(() => {
  clearTimeout(limit);
  console.log(JSON.stringify({ ok: true, ...findings }));
}, (e) => {
  clearTimeout(limit);
  console.log(JSON.stringify({ ok: false, error: String(e && e.stack || e), ...findings }));
  process.exit(1);
});
