// ---- Quit and launch at login ----
// Quit ends the program by the tray's own way out (the indexes saved first), so
// it can be quit where no tray icon is shown: the header's button or Ctrl+Q.
// Launch at login is on only when the user says so: once, a question on the
// first start (when an installed program can be started at login), and at any
// time the setting in Settings.
import { $, call, errText, footLeft } from './page.js';

function quitApp() {
  call('quit_app').catch((e) => { footLeft.textContent = 'Could not quit: ' + errText(e); });
}
$('quitBtn').addEventListener('click', quitApp);
document.addEventListener('keydown', (e) => {
  if (e.ctrlKey && !e.altKey && !e.shiftKey && !e.metaKey && (e.key === 'q' || e.key === 'Q')) {
    e.preventDefault();
    quitApp();
  }
});

const loginChk = $('loginChk'), loginExpl = $('loginExpl'), loginBanner = $('loginBanner');
// state: {enabled, asked, program} of get_launch_at_login
function showLaunchAtLogin(state) {
  loginChk.checked = !!state.enabled;
  // an entry left on can always be turned off
  loginChk.disabled = !state.program && !state.enabled;
  loginExpl.textContent = state.program
    ? 'Starts ' + state.program + ' when you log in.'
    : 'Needs the installed program (cmake --install): this copy runs from where it was built, which may be gone by the next login.';
  loginBanner.classList.toggle('hidden', !!state.asked || !state.program);
}
export function loadLaunchAtLogin() {
  return call('get_launch_at_login').then(showLaunchAtLogin).catch((e) => {
    loginChk.disabled = true;
    loginExpl.textContent = errText(e);
  });
}
function chooseLaunchAtLogin(on) {
  loginBanner.classList.add('hidden');
  return call('set_launch_at_login', { on }).then(showLaunchAtLogin).catch((e) => {
    loadLaunchAtLogin().then(() => { loginExpl.textContent = errText(e); });
  });
}
loginChk.addEventListener('change', () => { chooseLaunchAtLogin(loginChk.checked); });
$('loginYes').addEventListener('click', () => { chooseLaunchAtLogin(true); });
$('loginNo').addEventListener('click', () => { chooseLaunchAtLogin(false); });
