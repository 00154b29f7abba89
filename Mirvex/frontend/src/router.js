import { createRouter, createWebHashHistory } from 'vue-router';
import EmptyPage from './pages/EmptyPage.vue';
import TransactionRoute from './pages/TransactionRoute.vue';
import ConfigPage from './pages/ConfigPage.vue';
import PrintPage from './pages/PrintPage.vue';

export const routes = [
  { path: '/', component: EmptyPage },
  { path: '/transaction', component: TransactionRoute },
  { path: '/config', component: ConfigPage },
  { path: '/print', component: PrintPage },
];

export function makeRouter() {
  return createRouter({ history: createWebHashHistory(), routes });
}
