// The reader's settings: the settings dialog (temperature, access token, language), the theme
// and the language applied to the page, and the token asked for when the server wants one.
import { $ } from './dom.js';
import { pickLanguage, setLanguage, translatePage } from './i18n.js';
import { loadModels } from './models.js';
import { refreshKnownFiles } from './panels.js';
import { redraw, state } from './state.js';
import * as store from './store.js';

export function applyTheme() {
  const theme = state.settings.theme ||
    (matchMedia('(prefers-color-scheme: dark)').matches ? 'dark' : 'light');
  document.documentElement.dataset.theme = theme;
}

export function applyLanguage() {
  setLanguage(pickLanguage(state.settings.language));
  translatePage();
}

// Asks for the access token the server wants; true once one was given (and kept).
export function askForToken() {
  return new Promise((resolve) => {
    const dialog = $('token-dialog');
    $('token-input').value = state.settings.token || '';
    dialog.returnValue = '';
    dialog.addEventListener('close', () => {
      if (dialog.returnValue === 'save' && $('token-input').value.trim()) {
        state.settings.token = $('token-input').value.trim();
        store.saveSettings(state.settings);
        resolve(true);
      } else {
        resolve(false);
      }
    }, { once: true });
    dialog.showModal();
  });
}

export function wireSettings() {
  $('toggle-theme').addEventListener('click', () => {
    state.settings.theme = document.documentElement.dataset.theme === 'dark' ? 'light' : 'dark';
    store.saveSettings(state.settings);
    applyTheme();
  });
  $('open-settings').addEventListener('click', () => {
    $('setting-temperature').value = state.settings.temperature;
    $('setting-token').value = state.settings.token;
    $('setting-language').value = state.settings.language || '';
    $('settings').showModal();
  });
  $('settings').addEventListener('close', () => {
    if ($('settings').returnValue !== 'save') return;
    state.settings.temperature = $('setting-temperature').value;
    state.settings.token = $('setting-token').value.trim();
    state.settings.language = $('setting-language').value;
    store.saveSettings(state.settings);
    applyLanguage();
    redraw.page();
    refreshKnownFiles();
    loadModels({ again: true });
  });
}
