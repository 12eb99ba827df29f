// The model picker under the message box: the models the server offers, or any name typed in,
// kept per conversation and remembered for the next new one.
import { listModels } from './api.js';
import { $ } from './dom.js';
import { t } from './i18n.js';
import { persist } from './saving.js';
import { active, state } from './state.js';
import * as store from './store.js';

const OTHER_MODEL = '\u0000other';

// The model a conversation answers with: its own, else the one picked last, else the server's.
export function modelOf(conversation) {
  return conversation?.model || state.settings.model || state.models[0] || '';
}

// The picker offers the models the server lists; "Other model…" (or, when the server lists none,
// the name field alone) takes any name the upstream knows.
export function renderModelPicker() {
  const select = $('model-select');
  const input = $('model-input');
  const current = modelOf(active());
  const listed = state.models.includes(current) || (!current && state.models.length);
  const options = state.models.map((id) => new Option(id, id));
  options.push(new Option(t('model-other'), OTHER_MODEL));
  select.replaceChildren(...options);
  const typing = select.dataset.typing === '1' || !listed;
  select.value = typing ? OTHER_MODEL : current || state.models[0];
  select.hidden = state.models.length === 0;
  input.hidden = !typing;
  if (typing && document.activeElement !== input) input.value = listed ? '' : current;
}

function pickModel(model) {
  const conversation = active();
  if (conversation) conversation.model = model;
  state.settings.model = model;
  store.saveSettings(state.settings);
  persist();
}

export async function loadModels(options) {
  state.models = await listModels(state.settings, options);
  renderModelPicker();
}

export function wireModelPicker() {
  const select = $('model-select');
  const input = $('model-input');
  select.addEventListener('change', () => {
    select.dataset.typing = select.value === OTHER_MODEL ? '1' : '';
    if (select.value === OTHER_MODEL) {
      renderModelPicker();
      input.focus();
      return;
    }
    pickModel(select.value);
    renderModelPicker();
  });
  input.addEventListener('change', () => pickModel(input.value.trim()));
  // Enter takes the name (it would otherwise send the message box's form).
  input.addEventListener('keydown', (e) => {
    if (e.key !== 'Enter') return;
    e.preventDefault();
    $('input').focus();
  });
}
