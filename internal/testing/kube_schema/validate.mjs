// Checks Kubernetes objects against the API's OpenAPI schema (the kubernetes-models package).
// Reads one JSON array of objects from the file named by the first argument (standard input
// when none); prints one line per invalid object and exits with 1 when any is invalid, with 2
// when the input cannot be read or an object's kind is unknown here.
import { readFileSync } from "node:fs";
import { Namespace, Pod, Secret, ServiceAccount, ResourceQuota, LimitRange,
         PersistentVolumeClaim } from "kubernetes-models/v1";
import { NetworkPolicy } from "kubernetes-models/networking.k8s.io/v1";

const models = {
  "v1/Namespace": Namespace,
  "v1/Pod": Pod,
  "v1/Secret": Secret,
  "v1/ServiceAccount": ServiceAccount,
  "v1/ResourceQuota": ResourceQuota,
  "v1/LimitRange": LimitRange,
  "v1/PersistentVolumeClaim": PersistentVolumeClaim,
  "networking.k8s.io/v1/NetworkPolicy": NetworkPolicy,
};

let objects;
try {
  objects = JSON.parse(readFileSync(process.argv[2] ?? 0, "utf8"));
} catch (e) {
  console.log(`cannot read the objects: ${e.message}`);
  process.exit(2);
}
let status = 0;
for (const [i, object] of objects.entries()) {
  const model = models[`${object.apiVersion}/${object.kind}`];
  if (!model) {
    console.log(`object ${i}: unknown kind ${object.apiVersion}/${object.kind}`);
    process.exit(2);
  }
  try {
    new model(object).validate();
  } catch (e) {
    const name = object.metadata?.name ?? "";
    const details = e.errors ? JSON.stringify(e.errors) : e.message;
    console.log(`${object.kind} ${name}: ${details}`);
    status = 1;
  }
}
process.exit(status);
